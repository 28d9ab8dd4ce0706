#pragma once
// The two real programs joined as their parents would join them, each on a private display of its
// own: the host first, told about its peer ("ZV_PEER" for a controller on a free loopback port,
// a fresh key, no features), then the controller, drawing in software, until its window shows.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestHostLaunch.h"

namespace corvessa::testing {

struct WindowedSession {
    std::unique_ptr<ChildProcess> host;
    std::unique_ptr<ChildProcess> controller;
};

// The host runs with that launch; `adjust` may change the controller's launch arguments. A step
// that did not happen fails the test, with both programs' standard error, and gives none.
std::optional<WindowedSession> startWindowedSession(
    const std::string& hostDisplay, const std::string& controllerDisplay, const TestHostLaunch& launch,
    const std::function<void(std::vector<std::string>& controllerArguments)>& adjust = {});

}  // namespace corvessa::testing
