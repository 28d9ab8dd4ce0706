#pragma once
// The controller's record of host-only requests it refused: one diagnostic line per message type
// for the life of the process, whichever bridge refused it, so a misbehaving peer cannot flood
// standard error.
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "files/transfer/ZVFileMessage.h"

namespace corvessa {

class ZVMacFileControllerRefusalLog {
public:
    using Write = std::function<void(const std::string& line)>;

    // The process's log; it writes to standard error.
    static ZVMacFileControllerRefusalLog& shared();
    explicit ZVMacFileControllerRefusalLog(Write write) : write_(std::move(write)) {}

    // Writes "ZV_FILE_CONTROLLER_REFUSED type=" and the wire code the first time a type is
    // reported. Thread-safe; the line is written outside the lock.
    void report(ZVFileMessageType type);

private:
    std::mutex lock_;
    std::set<uint16_t> reported_;
    Write write_;
};

}  // namespace corvessa
