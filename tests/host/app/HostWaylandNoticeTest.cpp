// The real host program started inside a Wayland session says once, on standard error, that it
// sees only the X clients running through XWayland; outside one it says nothing of the kind.
#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/TestHostLaunch.h"

namespace corvessa {
namespace {

using testing::ChildProcess;

TEST(HostWaylandNotice, AWaylandSessionIsNamedOnceAtStart) {
    struct Case {
        std::map<std::string, std::optional<std::string>> environment;
        size_t notices;
    };
    const Case cases[] = {
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", std::nullopt}}, 1},
        {{{"WAYLAND_DISPLAY", std::nullopt}, {"XDG_SESSION_TYPE", "wayland"}}, 1},
        {{{"WAYLAND_DISPLAY", std::nullopt}, {"XDG_SESSION_TYPE", "x11"}}, 0},
    };
    for (const auto& c : cases) {
        ChildProcess::Options options;
        options.environment = c.environment;
        options.environment.insert_or_assign("CORVESSA_VIRTUAL_DISPLAY", std::string("1"));
        testing::TestHostLaunch launch;
        launch.sessionID = "wayland-" + testing::randomHex(4);
        auto host = ChildProcess::spawn(CORVESSA_HOST_BIN, launch.arguments(), options);
        ASSERT_TRUE(host->waitForEvent("host-ready")) << host->errorText();
        host->sendSignal(SIGTERM);
        EXPECT_EQ(host->waitForExit(), 0);
        EXPECT_EQ(host->errorCount("Wayland session"), c.notices) << host->errorText();
    }
}

}  // namespace
}  // namespace corvessa
