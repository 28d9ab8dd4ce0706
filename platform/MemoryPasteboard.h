#pragma once
// The in-memory pasteboard: what tests put on it is what readings give. A test can also hold
// every reading at its start, to see what a slow clipboard owner does to the caller.
#include <condition_variable>
#include <mutex>

#include "platform/Pasteboard.h"

namespace corvessa::platform {

class MemoryPasteboard : public Pasteboard {
public:
    int64_t changeCount() override;
    PasteboardRead<std::vector<std::string>> types() override;
    PasteboardRead<std::vector<std::string>> filePaths() override;
    PasteboardRead<std::string> string() override;
    void clearContents() override;
    bool setString(const std::string& text) override;
    bool writeFilePaths(const std::vector<std::string>& paths) override;

    // What another program copies: new content under a new change count.
    void copy(std::optional<std::string> text, std::vector<std::string> paths = {},
              std::vector<std::string> extraTypes = {});
    // Writes from setString fail while refused.
    void refuseWrites(bool refused);
    // While held, every reading waits at its start; readingsStarted counts those that began.
    void holdReadings(bool held);
    int readingsStarted() const;

private:
    void waitWhileHeld(std::unique_lock<std::mutex>& lock);

    mutable std::mutex lock_;
    std::condition_variable released_;
    int64_t changeCount_ = 1;
    std::vector<std::string> types_;
    std::optional<std::string> text_;
    std::vector<std::string> paths_;
    bool refused_ = false;
    bool held_ = false;
    int readingsStarted_ = 0;
};

}  // namespace corvessa::platform
