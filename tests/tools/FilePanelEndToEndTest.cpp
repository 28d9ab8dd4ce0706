// The controller's file panel between the real host and controller programs, driven by the
// parent stand-in (tools/corvessa-session): each program on a private Xvfb with a HOME and TMPDIR
// of its own; xdotool works the panel's window on the controller's display. The pictures of each
// step are kept in the test's output folder (CORVESSA_SCREENSHOT_DIR, else "file-panel-steps" in
// the working folder), and their status line and rows are compared with the font engine's own
// rendering of the texts expected there.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FilePanelSessions.h"
#include "platform/Text.h"
#include "support/ScreenCapture.h"
#include "support/XvfbServer.h"

namespace {

using corvessa::platform::Color;
using corvessa::platform::Font;
using corvessa::platform::FontWeight;
using corvessa::testing::PrivateSessionFolders;
using corvessa::testing::RgbImage;
using corvessa::testing::runCommand;
using corvessa::testing::runPanelSession;
using corvessa::testing::XvfbServer;

// Copies the step pictures the session took into the test's output folder, named after the test.
void keepStepPictures(const PrivateSessionFolders& folders, const std::string& prefix) {
    const char* chosen = std::getenv("CORVESSA_SCREENSHOT_DIR");
    std::filesystem::path out = chosen ? std::filesystem::path(chosen) : std::filesystem::current_path() / "file-panel-steps";
    std::error_code error;
    std::filesystem::create_directories(out, error);
    for (const auto& item : std::filesystem::directory_iterator(folders.root(), error)) {
        if (item.path().extension() != ".png") continue;
        std::filesystem::copy_file(item.path(), out / (prefix + "-" + item.path().filename().string()),
                                   std::filesystem::copy_options::overwrite_existing, error);
    }
}

// A step picture as RGB pixels, through ImageMagick.
std::optional<RgbImage> loadPicture(const std::filesystem::path& file) {
    int status = 0;
    std::string size = runCommand("identify -format '%w %h' '" + file.string() + "' 2>/dev/null", status);
    RgbImage image;
    if (status != 0 || std::sscanf(size.c_str(), "%d %d", &image.width, &image.height) != 2) return std::nullopt;
    std::string pixels = runCommand("convert '" + file.string() + "' -depth 8 rgb:- 2>/dev/null", status);
    if (status != 0 || pixels.size() != size_t(image.width) * image.height * 3) return std::nullopt;
    image.pixels.assign(pixels.begin(), pixels.end());
    return image;
}

// Where the panel draws, in its 1180 x 720 window (pixels from the top-left corner): the panes at
// x 12 and 664, their titles 10 in, their tables 10 in under a 24-pixel header, rows 20 high from
// y 113 with the names 5 in; the status line 7 above the bottom, 20 high.
constexpr int kRowsTop = 113;
constexpr int kRowHeight = 20;
int paneX(bool remote) { return remote ? 664 : 12; }
const Color kContent = Color::rgb8(246, 246, 246);
const Color kPane = Color::rgb8(236, 236, 236);

// The likeness of a text drawn from the left edge of a box `height` high at (x, y).
double leftAligned(const RgbImage& shot, int x, int y, int height, const std::string& text, const Font& font,
                   const Color& colour, const Color& background) {
    int width = int(corvessa::platform::textSize(text, font).width);
    return corvessa::testing::textLikeness(shot, x, y, width, height, text, font, colour, background);
}

// Row `row`'s name cell shows `name` (unselected: white or the alternate grey).
double rowLikeness(const RgbImage& shot, bool remote, int row, const std::string& name) {
    Color background = row % 2 == 1 ? Color::rgb8(244, 245, 245) : Color{1, 1, 1, 1};
    return leftAligned(shot, paneX(remote) + 10 + 5, kRowsTop + kRowHeight * row, kRowHeight, name, Font::system(13),
                       Color{0, 0, 0, 1}, background);
}

// Whether row `row` is drawn selected: the selection's blue (the table has the keyboard in the
// active window) or its grey (it has not) at the row's left edge.
bool rowSelected(const RgbImage& shot, bool remote, int row) {
    const uint8_t* pixel = shot.at(paneX(remote) + 10 + 2, kRowsTop + kRowHeight * row + kRowHeight / 2);
    auto near = [&](int r, int g, int b) {
        return std::abs(pixel[0] - r) <= 6 && std::abs(pixel[1] - g) <= 6 && std::abs(pixel[2] - b) <= 6;
    };
    return near(10, 100, 220) || near(210, 210, 210);
}

// A row's name cell with nothing drawn: every pixel the row's background.
bool rowBlank(const RgbImage& shot, bool remote, int row) {
    int background = row % 2 == 1 ? 244 : 255;
    for (int y = kRowsTop + kRowHeight * row + 2; y < kRowsTop + kRowHeight * (row + 1) - 2; ++y) {
        for (int x = paneX(remote) + 10 + 5; x < paneX(remote) + 10 + 240; ++x) {
            if (std::abs(int(shot.at(x, y)[1]) - background) > 6) return false;
        }
    }
    return true;
}

double statusLikeness(const RgbImage& shot, const std::string& text) {
    return leftAligned(shot, 12, 720 - 7 - 20, 20, text, Font::system(13), Color{0, 0, 0, 0.5}, kContent);
}

// A file's modification time in the short date and time of the default locale, as ICU words it.
std::string shortDateTime(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return {};
    UDate at = double(status.st_mtim.tv_sec) * 1000 + double(status.st_mtim.tv_nsec / 1'000'000);
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kShort, icu::DateFormat::kShort, icu::Locale::getDefault()));
    if (!format) return {};
    icu::UnicodeString text;
    format->format(at, text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

// Nothing drawn on the status line: every pixel the content's background.
bool statusBlank(const RgbImage& shot) {
    for (int y = 720 - 7 - 20; y < 720 - 7; ++y) {
        for (int x = 12; x < 1168; ++x) {
            const uint8_t* pixel = shot.at(x, y);
            for (int c = 0; c < 3; ++c) {
                if (std::abs(int(pixel[c]) - 246) > 6) return false;
            }
        }
    }
    return true;
}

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

    struct Row {
        bool remote;
        int row;
        std::string name;
    };
    struct Step {
        std::string picture;
        std::vector<Row> rows;
        std::string statusText;  // empty: nothing on the status line
        std::vector<Row> blank = {};  // rows with nothing drawn (their name unused)
    };
    std::string home = (folders.root() / "client" / "home").string();
    std::string hostHome;
    {
        std::ifstream saved(folders.root() / "hosthome");
        std::getline(saved, hostHome);
    }
    const std::string kFolder = "\xF0\x9F\x93\x81  ";  // folders' names follow a folder glyph
    const std::vector<Step> steps = {
        // Through a link the host lists the folder under its own path: no rows, and why.
        {"typed-link", {}, "Cannot open " + hostHome + "/InboxLink: it is listed as " + hostHome + "/Inbox",
         {{true, 0, ""}, {true, 1, ""}}},
        {"typed", {{false, 0, kFolder + "Deep"}, {false, 1, "a.bin"}, {false, 2, "b.bin"},
                   {true, 0, kFolder + "Sub"}, {true, 1, "other.bin"}, {true, 2, "remote.bin"}}, ""},
        // Return opens the folder row, Backspace goes up, Tab reaches the remote table.
        {"keys-opened", {{false, 0, "deep.txt"}}, ""},
        {"keys-remote-opened", {{true, 0, "sub.txt"}}, ""},
        {"keys-back", {{false, 0, kFolder + "Deep"}, {false, 1, "a.bin"}, {true, 0, kFolder + "Sub"},
                       {true, 1, "other.bin"}}, ""},
        // The copy arrived and the host's folder was loaded again.
        {"copied", {{true, 0, kFolder + "Sub"}, {true, 1, "a.bin"}, {true, 2, "other.bin"}, {true, 3, "remote.bin"}}, ""},
        {"moved", {{false, 0, kFolder + "Deep"}, {false, 3, "remote.bin"}, {true, 1, "a.bin"}, {true, 2, "other.bin"}}, ""},
        {"folders", {{true, 0, kFolder + "RemoteMade"}, {true, 1, kFolder + "Sub"}, {true, 2, "a.bin"}}, ""},
        {"typed-odd", {}, "Cannot open " + hostHome + "/Odd: its listing holds a name this device cannot show",
         {{true, 0, ""}, {true, 1, ""}}},
        // The copy went on without the name that cannot be sent, which the status names first.
        {"long-refused", {}, "Not sent: bad\\name: its name holds a backslash or a line break"},
        // A copy into a folder gone from the host: why, still shown after the reloads that follow.
        {"failed-later", {}, "\u2192  Failed: The file or folder no longer exists"},
        {"conflict", {}, "\u2192  Waiting: dup.txt exists on the remote device"},
        {"missing", {}, "Cannot open " + home + "/Missing: The file or folder no longer exists"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.picture);
        auto shot = loadPicture(folders.root() / (step.picture + ".png"));
        ASSERT_TRUE(shot);
        ASSERT_EQ(shot->width, 1180);
        ASSERT_EQ(shot->height, 720);
        for (const auto& row : step.rows) {
            EXPECT_GT(rowLikeness(*shot, row.remote, row.row, row.name), 25) << row.name;
        }
        for (const auto& row : step.blank) EXPECT_TRUE(rowBlank(*shot, row.remote, row.row)) << row.row;
        if (step.statusText.empty()) {
            EXPECT_TRUE(statusBlank(*shot));
        } else {
            EXPECT_GT(statusLikeness(*shot, step.statusText), 25) << step.statusText;
        }
    }

    // At the default size the modified column shows a file's whole date and time, and the roots
    // pop-up its current root.
    auto typed = loadPicture(folders.root() / "typed.png");
    ASSERT_TRUE(typed);
    std::string modified = shortDateTime(std::filesystem::path(home) / "Outbox" / "a.bin");
    ASSERT_FALSE(modified.empty());
    EXPECT_GT(leftAligned(*typed, paneX(false) + 10 + 196 + 72 + 64 + 5, kRowsTop + kRowHeight, kRowHeight, modified,
                          Font::system(13), Color{0, 0, 0, 1}, Color::rgb8(244, 245, 245)),
              25)
        << modified;
    EXPECT_GT(leftAligned(*typed, paneX(false) + 132 + 8, 23, 26, "Filesystem /", Font::system(13), Color{0, 0, 0, 1},
                          Color{1, 1, 1, 1}),
              25);

    // The selection the keys leave in the local table (Deep, a.bin, b.bin), after b.bin was clicked.
    struct Selection {
        std::string picture;
        std::vector<bool> selected;
    };
    for (const Selection& keys : std::vector<Selection>{
             {"keys-extended", {true, true, false}},      // Up, Shift+Up
             {"keys-end-extended", {false, true, true}},  // End, Shift+Up
             {"keys-page-down", {false, false, true}},    // Home, Page Down (fewer rows than a page)
             {"keys-all", {true, true, true}},            // Page Up, Ctrl+A
             {"keys-typed", {false, true, false}},        // Home, "a"
         }) {
        SCOPED_TRACE(keys.picture);
        auto shot = loadPicture(folders.root() / (keys.picture + ".png"));
        ASSERT_TRUE(shot);
        for (int row = 0; row < 3; ++row) EXPECT_EQ(rowSelected(*shot, false, row), keys.selected[size_t(row)]) << row;
        EXPECT_FALSE(rowSelected(*shot, true, 0));
    }

    // The new-folder alert, 420 x 132 a little above the window's middle: its message, and its
    // buttons from the right, the first the default one.
    auto alert = loadPicture(folders.root() / "alert.png");
    ASSERT_TRUE(alert);
    EXPECT_GT(leftAligned(*alert, 400, 255, 20, "New folder", Font::system(13, FontWeight::semibold), Color{0, 0, 0, 1},
                          Color::rgb8(242, 242, 242)),
              25);
    EXPECT_GT(corvessa::testing::textLikeness(*alert, 684, 319, 96, 28, "New folder", Font::system(13),
                                              Color{1, 1, 1, 1}, Color::rgb8(10, 100, 220)),
              25);
    EXPECT_GT(corvessa::testing::textLikeness(*alert, 578, 319, 96, 28, "Cancel", Font::system(13), Color{0, 0, 0, 1},
                                              Color{1, 1, 1, 1}),
              25);

    // After "ZV_LANGUAGE 1 zh-CN": the pane titles, a column title and a button in Chinese, the
    // arrow kept.
    auto chinese = loadPicture(folders.root() / "chinese.png");
    ASSERT_TRUE(chinese);
    Font title = Font::system(13, FontWeight::semibold);
    EXPECT_GT(leftAligned(*chinese, paneX(false) + 10, 24, 20, "本机", title, Color{0, 0, 0, 1}, kPane), 25);
    EXPECT_GT(leftAligned(*chinese, paneX(true) + 10, 24, 20, "远端", title, Color{0, 0, 0, 1}, kPane), 25);
    EXPECT_LT(leftAligned(*chinese, paneX(false) + 10, 24, 20, "Local", title, Color{0, 0, 0, 1}, kPane), 20);
    EXPECT_GT(leftAligned(*chinese, paneX(false) + 15, 89, 23, "名称", Font::system(12), Color::rgb8(60, 60, 60), kContent),
              25);
    EXPECT_GT(corvessa::testing::textLikeness(*chinese, 528, 720 - 435 - 32, 124, 32, "复制  →", Font::system(13),
                                              Color{0, 0, 0, 1}, kContent),
              25);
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

// The opening and the end of the sessions below, written as scripts of the stand-in: both sides
// connected, the controller's Outbox and the host's Inbox made, $SHARED/hosthome naming the
// host's home. With alignedPort the host's port is aligned first, as a reconnect to a new path
// needs.
std::string panelScriptOpening(bool alignedPort) {
    std::string text = "wait host host-ready 60\n";
    if (alignedPort) text += "send host ZV_MEDIA_ALIGN {host_port}\nwait host media-aligned 5 status=0 port={host_port}\n";
    return text +
           "send host ZV_PEER 127.0.0.1 {client_port} {key} {host_epoch} {peer_identity} {request_id} "
           "{clipboard_session} {features}\n"
           "wait host peer-configured 10 status=0\n"
           "start-client\n"
           "wait client transport-connected 60\n"
           "wait client connected 30\n"
           "wait host guest-allowed 30\n"
           "run host sh -c \"mkdir -p $HOME/Inbox && echo $HOME > $SHARED/hosthome\"\n"
           "run client sh -c \"mkdir -p $HOME/Outbox\"\n";
}

// A sanitized controller that has just moved many files may take a while to end on a loaded
// machine.
const char* const kPanelScriptEnd =
    "signal client TERM\n"
    "wait host guest-state 15 state=disconnected\n"
    "exit client 60 0\n"
    "signal host TERM\n"
    "wait host host-stopped 15\n"
    "exit host 60 0\n";

// Runs a script written here, kept beside the session's folders (and with them after a failure).
std::string runPanelScript(const std::string& script, const std::string& extra, PrivateSessionFolders& folders,
                           int& status, bool& skipped) {
    const auto path = folders.root() / "panel.session";
    std::ofstream(path) << script;
    return runPanelSession(path.string(), extra, folders, status, skipped);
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

// A file system over a folder for one test, unmounted when it goes: bytes to spare but room for
// only `freeEntries` more files or folders, so a space check passes and a commit meets a full
// disk, before (none free) or after (three free) it made its own folders there.
class FullFileSystem {
public:
    FullFileSystem(std::filesystem::path path, int freeEntries) : path_(std::move(path)) {
        std::filesystem::create_directories(path_);
        // The folder itself takes one.
        std::string options = "size=8m,nr_inodes=";
        options += std::to_string(1 + freeEntries);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            error_ = std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~FullFileSystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string error_;
};

// A destination that fills up after the offer was accepted, each way: the copy ends and the
// status line still says why 3 s later, where it once stood at its last percentage while the
// receiver tried its commit again and again.
TEST(FilePanelEndToEnd, ACopyIntoAFullDiskSaysWhyItEnded) {
    PrivateSessionFolders folders("panel");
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
    for (const auto& [picture, text] : std::vector<std::pair<std::string, std::string>>{
             {"full-remote", "\u2192  Failed: Not enough disk space"},
             {"full-local", "\u2190  Failed: Not enough disk space"},
         }) {
        SCOPED_TRACE(picture);
        auto shot = loadPicture(folders.root() / (picture + ".png"));
        ASSERT_TRUE(shot);
        EXPECT_GT(statusLikeness(*shot, text), 25) << text;
    }
}

}  // namespace
