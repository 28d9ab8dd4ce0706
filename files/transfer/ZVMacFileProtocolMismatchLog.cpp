#include "files/transfer/ZVMacFileProtocolMismatchLog.h"

#include "common/EventLine.h"
#include "files/transfer/ZVFileMessage.h"

namespace corvessa {

ZVMacFileProtocolMismatchLog& ZVMacFileProtocolMismatchLog::shared() {
    static ZVMacFileProtocolMismatchLog log([](const std::string& line) { writeStandardError(line); });
    return log;
}

std::optional<uint16_t> ZVMacFileProtocolMismatchLog::report(ZVByteView message) {
    auto version = ZVFileMessage::peekVersion(message);
    if (!version || *version == ZVFileMessage::currentVersion) return std::nullopt;
    bool first;
    {
        std::lock_guard<std::mutex> guard(lock_);
        first = reported_.insert(*version).second;
    }
    if (first && write_) {
        write_("ZV_FILE_PROTOCOL_MISMATCH version=" + std::to_string(*version) + " supported=" +
               std::to_string(ZVFileMessage::currentVersion));
    }
    return version;
}

}  // namespace corvessa
