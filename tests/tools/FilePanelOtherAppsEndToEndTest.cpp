// The controller's file panel and other applications on the controller's display, between the
// real host and controller programs driven by the parent stand-in (tools/corvessa-session): each
// program on a private Xvfb with a HOME and TMPDIR of its own; xdotool, the XDND test helpers and
// the panel's window on the controller's display. The run's shared folder is printed when it fails.
#include <gtest/gtest.h>

#include <string>

#include "FilePanelSessions.h"

namespace {

using corvessa::testing::PrivateSessionFolders;
using corvessa::testing::runPanelSession;

const std::string kPanelHelpers = " --client-env XDND_DRAG=" CORVESSA_XDND_DRAG_BIN
                             " --client-env XDND_WINDOW=" CORVESSA_XDND_WINDOW_BIN
                             " --client-env XDND_COPY_TARGET=" CORVESSA_XDND_COPY_TARGET_BIN
                             " --client-env TOOLKIT_DRAG=" CORVESSA_TOOLKIT_DRAG;

// Granted 0x3F: rows dragged out to other applications and a direct save into the local pane.
TEST(FilePanelEndToEnd, DragsWithOtherApplications) {
    int status = 0;
    bool skipped = false;
    PrivateSessionFolders folders("panel");
    std::string output =
        runPanelSession("file-panel-other-apps.session", " --feature-flags 63" + kPanelHelpers, folders, status, skipped);
    if (skipped) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
}

// Granted 0x3F: a drop on the remote pane of a host that stopped answering is reported failed to
// the program it came from.
TEST(FilePanelEndToEnd, ADropThatNeverReachesTheHostIsReportedFailedToItsSource) {
    int status = 0;
    bool skipped = false;
    PrivateSessionFolders folders("panel-host-silent");
    std::string output =
        runPanelSession("file-panel-host-silent.session", " --feature-flags 63" + kPanelHelpers, folders, status, skipped);
    if (skipped) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
}

}  // namespace
