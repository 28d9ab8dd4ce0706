// Files dragged out of the controller's session window onto the controller's desktop, between
// the real host and controller programs driven by the parent stand-in (tools/corvessa-session):
// each on a private Xvfb with a HOME and TMPDIR of its own, a test XDND source (or a small Qt 5
// program's drag) playing the host's file manager and a copying XDND target under the
// controller's pointer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/SessionStandIn.h"
#include "support/XvfbServer.h"

namespace {

using corvessa::testing::PrivateSessionFolders;
using corvessa::testing::runKeptSession;
using corvessa::testing::XvfbServer;

// The test's own programs, named to both sides' scripts.
const std::vector<std::string> kHelpers = {"XDND_DRAG=" CORVESSA_XDND_DRAG_BIN, "XDND_WINDOW=" CORVESSA_XDND_WINDOW_BIN,
                                        "XDND_COPY_TARGET=" CORVESSA_XDND_COPY_TARGET_BIN,
                                        "TOOLKIT_DRAG=" CORVESSA_TOOLKIT_DRAG};

TEST(DragOutEndToEnd, AHostDragLeavingTheWindowIsCopiedWhereItIsDroppedOnlyWithTheGrant) {
    struct Case {
        const char* script;
        int features;
    };
    for (const Case& c : {Case{"drag-out.session", 0xD1A}, Case{"drag-out-denied.session", 0x51A},
                          Case{"drag-out-qt.session", 0xD1A}}) {
        SCOPED_TRACE(c.script);
        auto hostDisplay = XvfbServer::start(1280, 1024);
        auto controllerDisplay = XvfbServer::start();
        if (!hostDisplay || !controllerDisplay) GTEST_SKIP() << "Xvfb is not available";
        PrivateSessionFolders folders("drag-out");
        int status = 0;
        std::string command =
            standInCommand(c.script, " --feature-flags " + std::to_string(c.features), folders,
                           hostDisplay->display(), controllerDisplay->display(), kHelpers);
        std::string output = runKeptSession(command, folders, status);
        EXPECT_EQ(status, 0) << output;
    }
}

}  // namespace
