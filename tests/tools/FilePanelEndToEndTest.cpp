// The controller's file panel between the real host and controller programs, driven by the
// parent stand-in (tools/corvessa-session): each program on a private Xvfb with a HOME and TMPDIR
// of its own; xdotool works the panel's window on the controller's display. The pictures of each
// step are kept in the test's output folder (CORVESSA_SCREENSHOT_DIR, else "file-panel-steps" in
// the working folder) and judged as FilePanelPictures says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "FilePanelPictures.h"
#include "FilePanelSessions.h"
#include "support/FullFileSystem.h"
#include "support/XvfbServer.h"

namespace {

using corvessa::testing::FullFileSystem;
using corvessa::testing::judgedPanelSteps;
using corvessa::testing::keepStepPictures;
using corvessa::testing::kPanelScriptEnd;
using corvessa::testing::loadPanelPicture;
using corvessa::testing::PanelHomes;
using corvessa::testing::panelPictureFaults;
using corvessa::testing::panelScriptOpening;
using corvessa::testing::PrivateSessionFolders;
using corvessa::testing::runPanelScript;
using corvessa::testing::runPanelSession;
using corvessa::testing::XvfbServer;

// Granted 0x3F: the panel opens, browses both disks and moves files both ways; each step's
// picture shows the rows and the status line the step leaves.
TEST(FilePanelEndToEnd, BrowsesCopiesMovesAndMakesFoldersOnBothMachines) {
    int status = 0;
    bool skipped = false;
    PrivateSessionFolders folders("panel");
    std::string output = runPanelSession("file-panel.session", " --feature-flags 63", folders, status, skipped);
    if (skipped) GTEST_SKIP() << output;
    keepStepPictures(folders, "file-panel");
    EXPECT_EQ(status, 0) << output;
    if (status != 0) return;

    std::string hostHome;
    {
        std::ifstream saved(folders.root() / "hosthome");
        std::getline(saved, hostHome);
    }
    const PanelHomes homes{(folders.root() / "client" / "home").string(), hostHome};
    for (const auto& step : judgedPanelSteps()) {
        SCOPED_TRACE(step);
        auto shot = loadPanelPicture(folders.root() / (step + ".png"));
        ASSERT_TRUE(shot);
        for (const auto& fault : panelPictureFaults(step, *shot, homes)) ADD_FAILURE() << fault;
    }
}

// Granted 0x3F: folders opened through a link, typed with a trailing "/" or from "~" show their
// rows on both sides under where they are, and copies from them arrive; a copy into a folder
// deleted under its pane, before or while it runs, fails each way and says why. Each step's
// picture shows it.
TEST(FilePanelEndToEnd, OpensFoldersWhereverTypedAndSaysWhyACopyCannotLand) {
    int status = 0;
    bool skipped = false;
    PrivateSessionFolders folders("panel");
    std::string output = runPanelSession("file-panel-paths.session", " --feature-flags 63", folders, status, skipped);
    if (skipped) GTEST_SKIP() << output;
    keepStepPictures(folders, "file-panel-paths");
    EXPECT_EQ(status, 0) << output;
    if (status != 0) return;

    std::string hostHome;
    {
        std::ifstream saved(folders.root() / "hosthome");
        std::getline(saved, hostHome);
    }
    const PanelHomes homes{(folders.root() / "client" / "home").string(), hostHome};
    for (const std::string step :
         {"link-opened", "link-copied", "slash-opened", "home-documents", "home", "gone-local", "gone-remote",
          "mid-remote", "mid-local"}) {
        SCOPED_TRACE(step);
        auto shot = loadPanelPicture(folders.root() / (step + ".png"));
        ASSERT_TRUE(shot);
        for (const auto& fault : panelPictureFaults(step, *shot, homes)) ADD_FAILURE() << fault;
    }
}

// Granted 0x21 (no file bits): the files button opens nothing.
TEST(FilePanelEndToEnd, WithoutTheGrantNoWindowOpens) {
    int status = 0;
    bool skipped = false;
    PrivateSessionFolders folders("panel");
    std::string output = runPanelSession("file-panel-ungranted.session", " --feature-flags 33", folders, status, skipped);
    if (skipped) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
}

// What the panel brings from the host's Inbox/Items into the controller's Outbox: a folder of
// 300 files of 4000 bytes in ten subfolders, or the first two of three files selected together.
// Every file that arrives has its source's SHA-256; a copy leaves the host's items as they were,
// a move takes the selected ones away and nothing else.
struct PanelFetch {
    const char* what;  // the case's name
    bool folder;       // else p.bin and q.bin of p.bin, q.bin, r.bin
    bool move;
};

void PrintTo(const PanelFetch& fetch, std::ostream* out) { *out << fetch.what; }

std::string panelFetchScript(const PanelFetch& fetch) {
    const std::string fill =
        fetch.folder ? "for d in $(seq -w 0 9); do mkdir -p Tree/$d && head -c 120000 /dev/urandom | "
                       "split -b 4000 -d -a 2 --additional-suffix=.bin - Tree/$d/; done"
                     : "for f in p q r; do head -c 70000 /dev/urandom > $f.bin; done";
    const std::string left = fetch.folder ? (fetch.move ? "test -z \\\"$(ls -A)\\\"" : "test \\\"$(ls -A)\\\" = Tree")
                                          : (fetch.move ? "test \\\"$(ls -A)\\\" = r.bin" : "test -f r.bin");
    return panelScriptOpening(false) + "run host bash -c \"mkdir -p $HOME/Inbox/Items && cd $HOME/Inbox/Items && " +
           fill + " && find " + (fetch.folder ? "Tree" : "p.bin q.bin") +
           " -type f | sort | xargs sha256sum > $SHARED/sums\"\n"
           "sleep 2\n"
           "run client sh -c \"$PANEL_TOOL open\"\n"
           "run client sh -c \"$PANEL_TOOL type-path local $HOME/Outbox\"\n"
           "run client sh -c \"$PANEL_TOOL type-path remote $(cat $SHARED/hosthome)/Inbox/Items\"\n"
           "sleep 2\n"
           "run client sh -c \"$PANEL_TOOL row remote 0\"\n" +
           (fetch.folder ? "" : "run client sh -c \"$PANEL_TOOL ctrl-row remote 1\"\n") +
           "run client sh -c \"$PANEL_TOOL button " + (fetch.move ? "move-left" : "copy-left") + "\"\n" +
           "# The controller names the transfer once the host's whole answer is in.\n"
           "wait client file-progress 240 direction=incoming state=3\n"
           "wait client file-progress 480 state=7 transferId={event_transferId}\n"
           "wait host file-progress 60 state=7 transferId={event_transferId}\n"
           "run client sh -c \"cd $HOME/Outbox && sha256sum -c --quiet $SHARED/sums && test ! -e r.bin\"\n"
           "run host sh -c \"cd $HOME/Inbox/Items && " + left +
           (fetch.move ? std::string() : " && sha256sum -c --quiet $SHARED/sums") + "\"\n" + kPanelScriptEnd;
}

// Through the panel, items come from the host whole and with their content, by copy and by move:
// every entry of the host's answer passes the controller's gate, not only the first. One session
// a case, so that each has the time a loaded machine needs.
class FilePanelFetch : public ::testing::TestWithParam<PanelFetch> {};

TEST_P(FilePanelFetch, ItemsComeFromTheHost) {
    int status = 0;
    bool skipped = false;
    PrivateSessionFolders folders("panel");
    std::string output = runPanelScript(panelFetchScript(GetParam()), " --feature-flags 63", folders, status, skipped);
    if (skipped) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
}

INSTANTIATE_TEST_SUITE_P(CopyAndMove, FilePanelFetch,
                         ::testing::Values(PanelFetch{"FolderOf300FilesByCopy", true, false},
                                           PanelFetch{"TwoSelectedFilesByCopy", false, false},
                                           PanelFetch{"FolderOf300FilesByMove", true, true},
                                           PanelFetch{"TwoSelectedFilesByMove", false, true}),
                         [](const ::testing::TestParamInfo<PanelFetch>& info) { return info.param.what; });

// A copy started with the panel goes on through a reconnect to a new path (ZV_RECONNECT) sent as
// soon as its data flows: both sides bring it back from its checkpoint, end it completed, and the
// copy has the source's SHA-256. The file is large enough that the reconnect lands in its middle
// even on a fast machine.
struct PanelReconnect {
    const char* name;
    bool toHost;  // else from the host
};

void PrintTo(const PanelReconnect& copy, std::ostream* out) { *out << copy.name; }

std::string panelReconnectScript(const PanelReconnect& copy) {
    const std::string source = copy.toHost ? "client" : "host";
    const std::string target = copy.toHost ? "host" : "client";
    const std::string sourceFile = copy.toHost ? "$HOME/Outbox/large.bin" : "$HOME/Inbox/large.bin";
    const std::string targetFile = copy.toHost ? "$HOME/Inbox/large.bin" : "$HOME/Outbox/large.bin";
    return panelScriptOpening(true) + "run " + source + " sh -c \"head -c 96000000 /dev/urandom > " + sourceFile +
           " && sha256sum < " + sourceFile + " > $SHARED/large.sha\"\n" +
           "sleep 2\n"
           "run client sh -c \"$PANEL_TOOL open\"\n"
           "run client sh -c \"$PANEL_TOOL type-path local $HOME/Outbox\"\n"
           "run client sh -c \"$PANEL_TOOL type-path remote $(cat $SHARED/hosthome)/Inbox\"\n"
           "sleep 2\n"
           "run client sh -c \"$PANEL_TOOL row " + (copy.toHost ? "local" : "remote") + " 0\"\n" +
           "run client sh -c \"$PANEL_TOOL button " + (copy.toHost ? "copy-right" : "copy-left") + "\"\n" +
           "wait client file-progress 30 state=4\n"
           "relay\n"
           "send client ZV_RECONNECT 3 127.0.0.1 {relay_port} {key2} {client_epoch2} {request_id} {binding} auto - 0 "
           "auto - {features}\n"
           "wait client media-reconnect 10 status=0 generation=1\n"
           "send host ZV_PEER 127.0.0.1 {relay_port} {key2} {host_epoch2} {peer_identity} {request_id} "
           "{clipboard_session} {features}\n"
           "wait client transport-connected 20 recovery=true\n"
           "# Both sides bring the transfer back from its checkpoint: it was still under way.\n"
           "wait client file-progress 60 state=10\n"
           "wait host file-progress 60 state=10\n"
           "wait client file-progress 420 state=7\n"
           "wait host file-progress 60 state=7\n"
           "run " + target + " sh -c \"sha256sum < " + targetFile + " | cmp - $SHARED/large.sha\"\n" + kPanelScriptEnd;
}

class FilePanelReconnect : public ::testing::TestWithParam<PanelReconnect> {};

TEST_P(FilePanelReconnect, ACopySurvivesAReconnect) {
    int status = 0;
    bool skipped = false;
    PrivateSessionFolders folders("panel");
    std::string output = runPanelScript(panelReconnectScript(GetParam()), " --feature-flags 63 --align-host-port",
                                        folders, status, skipped);
    if (skipped) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
}

INSTANTIATE_TEST_SUITE_P(BothWays, FilePanelReconnect,
                         ::testing::Values(PanelReconnect{"ToTheHost", true}, PanelReconnect{"FromTheHost", false}),
                         [](const ::testing::TestParamInfo<PanelReconnect>& info) { return info.param.name; });

// A destination that fills up after the offer was accepted, each way: the copy ends and the
// status line still says why 3 s later, where it once stood at its last percentage while the
// receiver tried its commit again and again.
TEST(FilePanelEndToEnd, ACopyIntoAFullDiskSaysWhyItEnded) {
    PrivateSessionFolders folders("panel");
    // Bytes to spare, so a space check passes, and a commit meets a full disk before (none free)
    // or after (three free) it made its own folders there.
    FullFileSystem hostFull(folders.root() / "host" / "home" / "Full", 0);
    FullFileSystem controllerFull(folders.root() / "client" / "home" / "Full", 3);
    if (!hostFull.mounted() || !controllerFull.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << hostFull.error() << controllerFull.error();
    int status = 0;
    bool skipped = false;
    std::string output = runPanelSession("file-panel-full-disk.session", " --feature-flags 63", folders, status, skipped);
    if (skipped) GTEST_SKIP() << output;
    keepStepPictures(folders, "file-panel-full-disk");
    EXPECT_EQ(status, 0) << output;
    if (status != 0) return;
    for (const std::string picture : {"full-remote", "full-local"}) {
        SCOPED_TRACE(picture);
        auto shot = loadPanelPicture(folders.root() / (picture + ".png"));
        ASSERT_TRUE(shot);
        for (const auto& fault : panelPictureFaults(picture, *shot, {})) ADD_FAILURE() << fault;
    }
}

}  // namespace
