// Local files dropped on the controller's session window, between the real host and controller
// programs driven by the parent stand-in (tools/corvessa-session): each on a private Xvfb with a
// HOME and TMPDIR of its own, test XDND sources (our own, and small Qt 5, GTK 3 and GTK 4 programs)
// dragging on the controller's display and test windows (a folder window's stand-in, a plain
// one) on the host's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/FullFileSystem.h"
#include "support/ReadOnlyFolder.h"
#include "support/SessionStandIn.h"
#include "support/XvfbServer.h"

namespace {

using corvessa::testing::FullFileSystem;
using corvessa::testing::PrivateSessionFolders;
using corvessa::testing::ReadOnlyFolder;
using corvessa::testing::runKeptSession;
using corvessa::testing::XvfbServer;

// The test's own programs, named to both sides' scripts.
const std::vector<std::string> kHelpers = {"XDND_DRAG=" CORVESSA_XDND_DRAG_BIN,
                                           "XDND_WINDOW=" CORVESSA_XDND_WINDOW_BIN, "TOOLKIT_DRAG=" CORVESSA_TOOLKIT_DRAG};

// Runs a script of the stand-in with the host on a display of 1280 x 1024 and the controller on
// one of its own; the session must pass.
void runDropSession(const std::string& script, const std::string& extra, PrivateSessionFolders& folders) {
    auto hostDisplay = XvfbServer::start(1280, 1024);
    auto controllerDisplay = XvfbServer::start();
    if (!hostDisplay || !controllerDisplay) GTEST_SKIP() << "Xvfb is not available";
    int status = 0;
    std::string command =
        standInCommand(script, extra, folders, hostDisplay->display(), controllerDisplay->display(), kHelpers);
    std::string output = runKeptSession(command, folders, status);
    EXPECT_EQ(status, 0) << output;
}

// Over the bare desktop, onto a clash, over a folder window and a plain window, from a Qt 5, a
// GTK 3 and a GTK 4 program, over the pillarbox and with plain URIs only (granted 0xD1A).
TEST(DropEndToEnd, DroppedFilesLandUnderThePointOrNowhere) {
    PrivateSessionFolders folders("drop");
    runDropSession("drop-files.session", " --feature-flags 3354", folders);
}

// The bare desktop's folder is the one the host user's user-dirs.dirs names, made when missing.
TEST(DropEndToEnd, ADropOntoTheBareDesktopLandsInTheFolderTheUsersDirectoriesName) {
    PrivateSessionFolders folders("drop-desktop");
    auto config = folders.root() / "host/home/.config";
    std::filesystem::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    runDropSession("drop-desktop-moved.session", " --feature-flags 3354 --host-env XDG_CONFIG_HOME=" + config.string(),
                   folders);
}

// A drop that a reconnect interrupts ends failed on the controller and leaves nothing on the host;
// the next drop lands (granted 0xD1A, the host aligned to its port for the relay).
TEST(DropEndToEnd, ADropInterruptedByAReconnectEndsFailedAndTheNextOneLands) {
    PrivateSessionFolders folders("drop-reconnect");
    runDropSession("drop-reconnect.session", " --feature-flags 3354 --align-host-port", folders);
}

// A drop onto the session window of a host that stopped answering is reported failed to the
// program it came from (granted 0xD1A).
TEST(DropEndToEnd, ADropThatNeverReachesTheHostIsReportedFailedToItsSource) {
    PrivateSessionFolders folders("drop-host-silent");
    runDropSession("drop-host-silent.session", " --feature-flags 3354", folders);
}

// Drops the host's Desktop cannot take, from our own XDND source and toolkit programs: refused
// before any data with the host's reason, each source told the drop was not done.
TEST(DropEndToEnd, ADropOntoATakenNameIsRefusedBeforeItsDataWithItsReason) {
    PrivateSessionFolders folders("drop-taken-name");
    runDropSession("drop-refused-existing-name.session", " --feature-flags 3354", folders);
}

TEST(DropEndToEnd, ADropOntoAReadOnlyDesktopIsRefusedBeforeItsDataWithItsReason) {
    PrivateSessionFolders folders("drop-read-only");
    ReadOnlyFolder desktop(folders.root() / "host" / "home" / "Desktop");
    if (!desktop.mounted()) GTEST_SKIP() << "cannot mount a read-only tmpfs here: " << desktop.error();
    runDropSession("drop-refused-read-only.session", " --feature-flags 3354", folders);
}

// A drop larger than the room left where the host stages incoming drags.
TEST(DropEndToEnd, ADropOntoAFullDiskEndsFailedWithItsReason) {
    PrivateSessionFolders folders("drop-full-disk");
    FullFileSystem full(folders.root() / "host" / "home" / ".cache", 100);
    if (!full.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << full.error();
    runDropSession("drop-full-disk.session", " --feature-flags 3354", folders);
}

}  // namespace
