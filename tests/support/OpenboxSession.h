#pragma once
// A window manager on a private X display (openbox, no configuration of the user's), for tests of
// how a window behaves on a managed desktop; torn down by its process id.
#include <memory>
#include <string>
#include <sys/types.h>

namespace corvessa::testing {

class OpenboxSession {
public:
    // None when openbox is not installed or does not announce itself on the display in time.
    static std::unique_ptr<OpenboxSession> start(const std::string& display);
    ~OpenboxSession();

private:
    OpenboxSession() = default;
    pid_t pid_ = -1;
};

// Sets X resources on the display's root window as `xrdb -merge` does (e.g. "Xft.dpi: 192");
// false when xrdb is missing or fails.
bool mergeResources(const std::string& display, const std::string& resources);

}  // namespace corvessa::testing
