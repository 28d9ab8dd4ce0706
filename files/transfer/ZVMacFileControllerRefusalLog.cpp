#include "files/transfer/ZVMacFileControllerRefusalLog.h"

#include "common/EventLine.h"

namespace corvessa {

ZVMacFileControllerRefusalLog& ZVMacFileControllerRefusalLog::shared() {
    static ZVMacFileControllerRefusalLog log([](const std::string& line) { writeStandardError(line); });
    return log;
}

void ZVMacFileControllerRefusalLog::report(ZVFileMessageType type) {
    bool first;
    {
        std::lock_guard<std::mutex> guard(lock_);
        first = reported_.insert(wireCode(type)).second;
    }
    if (first && write_) write_("ZV_FILE_CONTROLLER_REFUSED type=" + std::to_string(wireCode(type)));
}

}  // namespace corvessa
