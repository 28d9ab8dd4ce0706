#include "files/transfer/ZVMacClipboardFileState.h"

namespace corvessa {

bool ZVMacClipboardFileState::beginSession(const std::string& session) {
    std::lock_guard<std::mutex> guard(lock_);
    if (session_ && *session_ == session) return false;
    session_ = session;
    sessionGeneration_ += 1;
    contentBarrier_ += 1;
    origins_.clear();
    announcements_.clear();
    retireOutgoingLocked();
    revision_ += 1;
    return true;
}

void ZVMacClipboardFileState::supersedeByText() {
    std::lock_guard<std::mutex> guard(lock_);
    retireOutgoingLocked();
    contentBarrier_ += 1;
    revision_ += 1;
}

void ZVMacClipboardFileState::retireOutgoingLocked() {
    if (!outgoing_) return;
    cancellations_.push_back(std::move(*outgoing_));
    outgoing_.reset();
}

std::optional<std::string> ZVMacClipboardFileState::session() const {
    std::lock_guard<std::mutex> guard(lock_);
    return session_;
}

uint64_t ZVMacClipboardFileState::revision() const {
    std::lock_guard<std::mutex> guard(lock_);
    return revision_;
}

uint64_t ZVMacClipboardFileState::sessionGeneration() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sessionGeneration_;
}

uint64_t ZVMacClipboardFileState::contentBarrier() const {
    std::lock_guard<std::mutex> guard(lock_);
    return contentBarrier_;
}

std::optional<ZVMacClipboardFileState::Outgoing> ZVMacClipboardFileState::outgoing() const {
    std::lock_guard<std::mutex> guard(lock_);
    return outgoing_;
}

std::deque<ZVMacClipboardFileState::Outgoing> ZVMacClipboardFileState::cancellations() const {
    std::lock_guard<std::mutex> guard(lock_);
    return cancellations_;
}

void ZVMacClipboardFileState::setOutgoingForTesting(Outgoing offer) {
    std::lock_guard<std::mutex> guard(lock_);
    outgoing_ = std::move(offer);
}

}  // namespace corvessa
