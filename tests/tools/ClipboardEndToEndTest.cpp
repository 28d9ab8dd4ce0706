// Clipboard text between the real host and controller programs, driven by the parent stand-in
// (tools/corvessa-session): each program on a private Xvfb with a HOME and TMPDIR of its own,
// xclip and a test clipboard owner copying and pasting on either side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/SessionStandIn.h"
#include "support/XvfbServer.h"

namespace {

using corvessa::testing::PrivateSessionFolders;
using corvessa::testing::runCommand;
using corvessa::testing::runKeptSession;
using corvessa::testing::XvfbServer;

// The test's own programs, named to both sides' scripts.
const std::vector<std::string> kHelpers = {"SELECTION_OWNER=" CORVESSA_SELECTION_OWNER_BIN};

// Runs one session script with both programs on displays of their own; the parent stand-in's
// exit status and output.
std::string runSession(const std::string& script, const std::string& extra, int& status, bool& skipped) {
    skipped = false;
    runCommand("command -v xclip >/dev/null", status);
    auto hostDisplay = XvfbServer::start(1280, 720);
    auto controllerDisplay = XvfbServer::start();
    if (status != 0 || !hostDisplay || !controllerDisplay) {
        skipped = true;
        return "xclip or Xvfb is not available";
    }
    PrivateSessionFolders folders("clipboard");
    std::string command =
        standInCommand(script, extra, folders, hostDisplay->display(), controllerDisplay->display(), kHelpers);
    return runKeptSession(command, folders, status);
}

TEST(ClipboardEndToEnd, TextTravelsBothWaysAndWhatMustNotNever) {
    int status = 0;
    bool skipped = false;
    std::string output = runSession("clipboard-text.session", "", status, skipped);
    if (skipped) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
}

// Files copied on either side land in the other's clipboard folder and on its clipboard; what
// may not be announced sends nothing.
TEST(ClipboardEndToEnd, CopiedFilesArriveAsFilesOnTheOtherClipboard) {
    int status = 0;
    bool skipped = false;
    std::string output = runSession("clipboard-files.session", " --feature-flags 3354", status, skipped);
    if (skipped) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
}

// A grant without the controller's clipboard-files bit (0xD1A less 0x8) keeps copied files home.
TEST(ClipboardEndToEnd, WithoutTheGrantCopiedFilesStayHome) {
    int status = 0;
    bool skipped = false;
    std::string output = runSession("clipboard-files-ungranted.session", " --feature-flags 3346", status, skipped);
    if (skipped) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
}

// Newer text supersedes a copied file whose transfer is still under way: the text arrives, the
// file list never does, and the transfer ends cancelled.
TEST(ClipboardEndToEnd, NewerTextSupersedesACopiedFileOnItsWay) {
    int status = 0;
    bool skipped = false;
    std::string output = runSession("clipboard-files-supersede.session", " --feature-flags 3354", status, skipped);
    if (skipped) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
}

}  // namespace
