#include "files/transfer/ZVMacClipboardFileState.h"

namespace corvessa {

bool ZVMacClipboardFileState::beginSession(const std::string& session) {
    std::lock_guard<std::mutex> guard(lock_);
    if (session_ && *session_ == session) return false;
    session_ = session;
    ++revision_;
    return true;
}

std::optional<std::string> ZVMacClipboardFileState::session() const {
    std::lock_guard<std::mutex> guard(lock_);
    return session_;
}

}  // namespace corvessa
