#pragma once
// The record of file messages that came in another protocol version: one diagnostic line per
// version for the life of the process, whichever bridge saw it.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/Bytes.h"

namespace corvessa {

class ZVMacFileProtocolMismatchLog {
public:
    using Write = std::function<void(const std::string& line)>;

    // The process's log; it writes to standard error.
    static ZVMacFileProtocolMismatchLog& shared();
    explicit ZVMacFileProtocolMismatchLog(Write write) : write_(std::move(write)) {}

    // The version of a message that failed to decode when it is readable and not 4 (the first
    // time a version is seen it writes "ZV_FILE_PROTOCOL_MISMATCH version=N supported=4");
    // none otherwise, and nothing is written.
    std::optional<uint16_t> report(ZVByteView message);

private:
    std::mutex lock_;
    std::set<uint16_t> reported_;
    Write write_;
};

}  // namespace corvessa
