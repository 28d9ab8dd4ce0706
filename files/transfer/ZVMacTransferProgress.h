#pragma once
// What the file bridge tells its owner about a transfer: the published state and progress (a
// "file-progress" event for the parent), a deferred clean-up ("file-cleanup-deferred"), a
// destination conflict waiting for a decision ("file-conflict"), and the errors a fetch's
// completion receives. Also the one rule that turns an error number into a reason.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/Bytes.h"
#include "files/storage/ZVFileReason.h"

namespace corvessa {

// The state as published; raw values 1 to 10 travel in the event.
enum class ZVMacTransferState : uint8_t {
    preparing = 1,
    offering = 2,
    waiting = 3,
    transferring = 4,
    paused = 5,
    verifying = 6,
    completed = 7,
    cancelled = 8,
    failed = 9,
    waitingReconnect = 10,
};
std::optional<ZVMacTransferState> transferStateFromRaw(uint8_t raw);

inline constexpr uint64_t kUnknownEta = UINT64_MAX;

struct ZVMacTransferProgress {
    ZVBytes transferID;
    bool outgoing = false;
    ZVMacTransferState state = ZVMacTransferState::preparing;
    uint64_t completedBytes = 0;
    uint64_t totalBytes = 0;
    uint64_t bytesPerSecond = 0;
    uint64_t etaSeconds = kUnknownEta;  // kUnknownEta: unknown
    int32_t error = 0;
    std::string destination;
    bool sourceMoved = false;
    uint32_t reason = 0;

    // {"type":"file-progress",...} without spaces; an unknown time left is a bare null, and
    // the rate is written twice.
    std::string eventJSON() const;
};

// An item an offer went on without: its name as it would have travelled (relative to what was
// offered), and why, as an error number in the portable numbering: ELOOP a link inside an
// offered folder, EILSEQ a name that cannot travel, EINVAL a pipe, socket or device, else what
// reading it gave.
struct ZVMacLeftOutItem {
    std::string name;
    int32_t error = 0;
    bool operator==(const ZVMacLeftOutItem&) const = default;
};

struct ZVMacTransferCleanupDeferral {
    ZVBytes transferID;
    std::string stage;  // "staging" or "transaction"
    int32_t error = 0;

    std::string eventJSON() const;
};

struct ZVMacTransferConflict {
    ZVBytes transferID;
    int64_t entryIndex = 0;
    std::string path;

    // Sorted keys, "/" written as "\/", other UTF-8 kept as it is; "{}" for a path that is not
    // UTF-8.
    std::string eventJSON() const;
};

// The rate bookkeeping of one publication: the smoothed bytes per second after a sample of
// completed bytes at now (nanoseconds), given the previous sample. Never overflows: the
// arithmetic is 128-bit and results saturate.
struct ZVMacTransferRate {
    uint64_t lastAt = 0;
    uint64_t lastBytes = 0;
    uint64_t smoothed = 0;

    void sample(uint64_t now, uint64_t completed);
    // Seconds left for remaining bytes, rounded up; kUnknownEta without a rate.
    static uint64_t etaSeconds(uint64_t remaining, uint64_t rate);
};

// The reason a transfer reports for a failed system call: ETIMEDOUT busy, EBADMSG
// verifyFailed, EPROTO protocol, everything else by the errno rule, never none.
ZVFileReason transferReasonForErrno(int32_t error, bool writing);

// The failure a fetch's completion receives: domain "Corvessa.FileTransfer", code 1.
struct ZVFileTransferError {
    std::string message;
    std::optional<uint32_t> reason;  // "CorvessaFileReason" when the error carries one
    static constexpr const char* domain = "Corvessa.FileTransfer";
    static constexpr int code = 1;
    friend bool operator==(const ZVFileTransferError&, const ZVFileTransferError&) = default;
};
ZVFileTransferError makeFileTransferError(std::string message, uint32_t reason);

// The local paths of fetched items, or why they did not arrive.
using ZVFetchResult = std::variant<std::vector<std::string>, ZVFileTransferError>;

}  // namespace corvessa
