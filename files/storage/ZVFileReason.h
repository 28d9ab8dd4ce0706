#pragma once
// Why a file request, transfer or operation failed. The raw value travels on the wire as a u32;
// only 0 to 13 name a reason.
#include <cstdint>
#include <optional>

namespace corvessa {

enum class ZVFileReason : uint32_t {
    none = 0,
    unspecified = 1,
    signInRequired = 2,
    diskFull = 3,
    notWritable = 4,
    notFound = 5,
    accessDenied = 6,
    inUse = 7,
    alreadyExists = 8,
    cancelled = 9,
    busy = 10,
    protocol = 11,
    verifyFailed = 12,
    sourceChanged = 13,
};

// The reason of a raw value; none for 14 and above.
std::optional<ZVFileReason> fileReasonFromRaw(uint32_t raw);

// The reason's name as the texts' keys and the event lines spell it ("alreadyExists"); the raw
// values 0 and 1 and unknown ones are "unspecified".
const char* fileReasonName(uint32_t raw);

// The reason a POSIX error number (macOS numbering) stands for. writing tells whether the failed
// operation wrote: a refused permission then means the destination cannot be written to.
ZVFileReason fileReasonForErrno(int32_t error, bool writing);

}  // namespace corvessa
