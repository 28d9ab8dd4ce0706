#include "platform/MemoryPasteboard.h"

namespace corvessa::platform {

void MemoryPasteboard::waitWhileHeld(std::unique_lock<std::mutex>& lock) {
    ++readingsStarted_;
    released_.wait(lock, [this] { return !held_; });
}

int64_t MemoryPasteboard::changeCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return changeCount_;
}

PasteboardRead<std::vector<std::string>> MemoryPasteboard::types() {
    std::unique_lock<std::mutex> lock(lock_);
    waitWhileHeld(lock);
    return {PasteboardReadStatus::value, types_};
}

PasteboardRead<std::vector<std::string>> MemoryPasteboard::filePaths() {
    std::lock_guard<std::mutex> guard(lock_);
    if (paths_.empty()) return {};
    return {PasteboardReadStatus::value, paths_};
}

PasteboardRead<std::string> MemoryPasteboard::string() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!text_) return {};
    if (text_->size() > maximumTextBytes) return {PasteboardReadStatus::tooLong, {}};
    return {PasteboardReadStatus::value, *text_};
}

void MemoryPasteboard::clearContents() {
    std::lock_guard<std::mutex> guard(lock_);
    ++changeCount_;
    types_.clear();
    text_.reset();
    paths_.clear();
}

bool MemoryPasteboard::setString(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    if (refused_) return false;
    text_ = text;
    types_ = {"UTF8_STRING"};
    return true;
}

bool MemoryPasteboard::writeFilePaths(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> guard(lock_);
    if (refused_) return false;
    paths_ = paths;
    text_.reset();
    types_ = {"text/uri-list", "x-special/gnome-copied-files"};
    return true;
}

void MemoryPasteboard::copy(std::optional<std::string> text, std::vector<std::string> paths,
                            std::vector<std::string> extraTypes) {
    std::lock_guard<std::mutex> guard(lock_);
    ++changeCount_;
    types_ = std::move(extraTypes);
    if (text) types_.push_back("UTF8_STRING");
    if (!paths.empty()) types_.push_back("text/uri-list");
    text_ = std::move(text);
    paths_ = std::move(paths);
}

void MemoryPasteboard::refuseWrites(bool refused) {
    std::lock_guard<std::mutex> guard(lock_);
    refused_ = refused;
}

void MemoryPasteboard::holdReadings(bool held) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        held_ = held;
    }
    released_.notify_all();
}

int MemoryPasteboard::readingsStarted() const {
    std::lock_guard<std::mutex> guard(lock_);
    return readingsStarted_;
}

}  // namespace corvessa::platform
