// The panel's loads as a person sees them in its status line and panes: a host that is silent,
// refuses or answers in another form of the path, and local folders on a real disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "PanelFakes.h"
#include "client/panel/ZVMacFilePanel.h"
#include "client/panel/ZVMacFilePanelWindow.h"
#include "client/panel/ZVMacFilePaths.h"
#include "files/storage/ZVMacFileSystem.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
constexpr auto kLocal = ZVMacFilePaneSide::local;
constexpr auto kRemote = ZVMacFilePaneSide::remote;

ZVMacFileRoot root(std::string path, bool ready = true) {
    ZVMacFileRoot r;
    r.name = path;
    r.path = std::move(path);
    r.ready = ready;
    return r;
}

ZVMacFileEntry entry(const std::string& folder, const std::string& name, bool directory = false) {
    return ZVMacFileEntry{name, folder + "/" + name, 10, 0, directory, false};
}

ZVMacFilePage page(const std::string& path, int64_t index, std::vector<ZVMacFileEntry> entries, int32_t error = 0,
                   ZVFileReason reason = ZVFileReason::none) {
    ZVMacFilePage p;
    p.path = path;
    p.pageIndex = index;
    p.entries = std::move(entries);
    p.error = error;
    p.reason = reason;
    return p;
}

std::vector<std::string> names(const std::vector<ZVMacFileEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "panel-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Fixture {
    explicit Fixture(std::string home = "/")
        : peer(std::make_shared<testing::FakePeer>()),
          queue(std::make_shared<testing::FakePanelQueue>()),
          filesystem(std::make_shared<ZVMacFileSystem>(home, "/", "/nonexistent-volumes")),
          panel(ZVMacFilePanel::create(peer, filesystem, testing::englishText, queue)) {}

    // Answers the latest roots request with the roots and the end.
    void answerRoots(std::vector<ZVMacFileRoot> roots, uint32_t reason = 0) {
        ZVBytes id = peer->rootsRequests.back();
        if (!roots.empty()) panel->rootsReceived(id, roots, true, 0, 0);
        panel->rootsReceived(id, {}, false, 0, reason);
    }
    // Waits (generously) for the local scheduler's answers to hop onto the panel's queue.
    void settleLocal(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            queue->drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        queue->drain();
    }

    // Waits (generously) for the offers being prepared to come back.
    void settleOffers() {
        settleLocal([&] { return panel->preparingOffers() == 0; });
    }

    std::shared_ptr<testing::FakePeer> peer;
    std::shared_ptr<testing::FakePanelQueue> queue;
    std::shared_ptr<ZVMacFileSystem> filesystem;
    std::shared_ptr<ZVMacFilePanel> panel;
};

TEST(FilePanelRemoteTest, AHostThatNeverAnswersTheRootsIsAskedTwice) {
    Fixture f;
    f.panel->loadRemoteRoots(false);
    struct Step {
        int64_t advance;
        std::string status;
        size_t requests;
    };
    const std::string timedOut = "Remote filesystem request timed out";
    for (const Step& step : std::vector<Step>{{0, "Loading remote filesystem\u2026", 1},
                                              {1999, "Loading remote filesystem\u2026", 1},
                                              {1, timedOut + "; retrying\u2026", 1},
                                              {249, timedOut + "; retrying\u2026", 1},
                                              {1, "Loading remote filesystem\u2026", 2},
                                              {2000, timedOut + ". Press Refresh to retry.", 2},
                                              {60000, timedOut + ". Press Refresh to retry.", 2}}) {
        f.queue->advance(step.advance);
        EXPECT_EQ(f.panel->status(), step.status) << "at " << f.queue->now() << " ms";
        EXPECT_EQ(f.peer->rootsRequests.size(), step.requests) << "at " << f.queue->now() << " ms";
    }
    EXPECT_NE(f.peer->rootsRequests[0], f.peer->rootsRequests[1]) << "the retry is a new request";
    EXPECT_NE(f.peer->rootsRequests[0], ZVBytes(16, 0));

    // A late answer to the first request changes nothing; Refresh starts again.
    f.panel->rootsReceived(f.peer->rootsRequests[0], {root("/")}, false, 0, 0);
    EXPECT_EQ(f.panel->status(), timedOut + ". Press Refresh to retry.");
    f.panel->refresh(kRemote);
    EXPECT_EQ(f.peer->rootsRequests.size(), 3u);
    f.answerRoots({root("/")});
    EXPECT_EQ(f.panel->remoteListCoordinator().activePath, "/");
    ASSERT_EQ(f.peer->listRequests.size(), 1u);
    EXPECT_EQ(f.peer->listRequests[0].pageSize, 1024);
    EXPECT_EQ(f.panel->status(), "Loading remote folder /\u2026");
}

TEST(FilePanelRemoteTest, RefusedRootsAndAProtocolMismatch) {
    Fixture f;
    f.panel->loadRemoteRoots(false);
    f.answerRoots({}, 10);
    const std::string busy = "Cannot browse the remote device: The remote device is busy; try again later";
    EXPECT_EQ(f.panel->status(), busy + "; retrying\u2026");
    f.queue->advance(250);
    f.answerRoots({}, 10);
    EXPECT_EQ(f.panel->status(), busy + ". Press Refresh to retry.");

    const std::string protocol =
        "Cannot browse the remote device: The remote device runs an incompatible version of Corvessa; update both "
        "devices";
    f.panel->protocolMismatchReported();
    EXPECT_EQ(f.panel->status(), protocol);
    f.panel->refresh(kRemote);
    EXPECT_EQ(f.peer->rootsRequests.size(), 3u) << "Refresh still asks";
    EXPECT_EQ(f.panel->status(), protocol);
    EXPECT_EQ(f.queue->pendingTimers(), 0u) << "and arms no timeout";
    f.answerRoots({root("/srv"), root("/")});
    EXPECT_EQ(f.panel->selectedRoot(kRemote), 1) << "an answer clears the mismatch";
    EXPECT_EQ(f.panel->status(), "Loading remote folder /\u2026");
}

TEST(FilePanelRemoteTest, RootsSelectTheOneHoldingThePath) {
    struct Case {
        std::vector<ZVMacFileRoot> roots;
        std::string path;
        int selected;
    };
    for (const Case& c : std::vector<Case>{
             {{root("/"), root("/Users/me")}, "/Users/me/Documents", 1},
             {{root("C:\\Data"), root("E:\\Media")}, "C:\\Data\\x", 0},
             {{root("E:\\Media"), root("C:\\Data")}, "C:\\Datafile", 0},
             {{root("/", false), root("/srv")}, "/x", 1},
         }) {
        Fixture f;
        f.panel->loadRemoteList(c.path, true, true);
        f.panel->loadRemoteRoots(false);
        f.answerRoots(c.roots);
        EXPECT_EQ(f.panel->selectedRoot(kRemote), c.selected) << c.path;
        EXPECT_EQ(f.peer->listRequests.size(), 1u) << "a path already shown is not listed again";
    }
    Fixture none;
    none.panel->loadRemoteRoots(false);
    none.answerRoots({root("/", false)});
    EXPECT_EQ(none.panel->status(), "No accessible remote filesystem roots");
    EXPECT_EQ(none.panel->selectedRoot(kRemote), -1);
}

TEST(FilePanelRemoteTest, ListingsShowTheFolderOpenedWhereItIsAndIgnoreSupersededAnswers) {
    Fixture f;
    f.panel->loadRemoteList("/data", true, true);
    ZVBytes first = f.peer->listRequests.back().id;
    f.panel->listPageReceived(first, page("/data", 0, {entry("/data", "a")}));
    f.panel->listEnded(first);
    EXPECT_EQ(f.panel->status(), "");

    // A symbolic link typed with a trailing separator: the host answers for the real folder. The
    // answer is this request's, so its rows show, and the path field says where they are.
    f.panel->openPath(kRemote, "/srv/link/");
    ZVBytes second = f.peer->listRequests.back().id;
    EXPECT_TRUE(f.panel->entries(kRemote).empty()) << "no rows of /data under /srv/link/";
    f.panel->listPageReceived(second, page("/srv/real", 0, {entry("/srv/real", "b", true)}));
    f.panel->listPageReceived(second, page("/srv/real", 1, {entry("/srv/real", "c")}));
    f.panel->listEnded(second);
    EXPECT_EQ(names(f.panel->entries(kRemote)), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(f.panel->pathText(kRemote), "/srv/real");
    EXPECT_EQ(f.panel->status(), "");
    EXPECT_EQ(f.peer->listRequests.size(), 2u);

    // Back returns to the folder before, forward to the folder where it is.
    f.panel->goBack(kRemote);
    EXPECT_EQ(f.peer->listRequests.back().path, "/data");
    f.panel->goForward(kRemote);
    ZVBytes third = f.peer->listRequests.back().id;
    EXPECT_EQ(f.peer->listRequests.back().path, "/srv/real");
    f.panel->listPageReceived(third, page("/srv/real", 0, {entry("/srv/real", "b", true)}));
    f.panel->listPageReceived(third, page("/srv/real", 1, {entry("/srv/real", "c")}));
    f.panel->listEnded(third);
    EXPECT_EQ(names(f.panel->entries(kRemote)), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(f.panel->status(), "");

    // Navigating on while a folder still loads: its late pages and its timeout are ignored; so
    // is a late page of an earlier request naming yet another folder.
    f.panel->openRow(kRemote, 0);
    ZVBytes fourth = f.peer->listRequests.back().id;
    EXPECT_EQ(f.peer->listRequests.back().path, "/srv/real/b");
    f.panel->goBack(kRemote);
    ZVBytes fifth = f.peer->listRequests.back().id;
    f.panel->listPageReceived(fourth, page("/srv/real/b", 0, {entry("/srv/real/b", "late")}));
    f.panel->listPageReceived(second, page("/elsewhere", 0, {entry("/elsewhere", "late")}));
    EXPECT_TRUE(f.panel->entries(kRemote).empty());
    EXPECT_EQ(f.panel->pathText(kRemote), "/srv/real");
    f.panel->listPageReceived(fifth, page("/srv/real", 0, {entry("/srv/real", "b", true)}));
    f.panel->listEnded(fifth);
    EXPECT_EQ(names(f.panel->entries(kRemote)), (std::vector<std::string>{"b"}));
    f.queue->advance(10000);
    EXPECT_EQ(f.panel->status(), "") << "no timeout of the superseded folder fires";
    size_t requests = f.peer->listRequests.size();

    // Names that cannot be shown here are left out of their page and named; the rest shows.
    f.panel->loadRemoteList("/odd", true, true);
    ZVBytes odd = f.peer->listRequests.back().id;
    auto withOdd = page("/odd", 0, {entry("/odd", "plain")});
    withOdd.leftOutNames = {"back\\slash"};
    f.panel->listPageReceived(odd, withOdd);
    withOdd = page("/odd", 1, {entry("/odd", "zed")});
    withOdd.leftOutNames = {"line\nbreak"};
    f.panel->listPageReceived(odd, withOdd);
    f.panel->listEnded(odd);
    EXPECT_EQ(names(f.panel->entries(kRemote)), (std::vector<std::string>{"plain", "zed"}));
    EXPECT_EQ(f.panel->status(), "Not shown: back\\slash (+1): its name holds a backslash or a line break");

    // A listing whose every page was dropped on the way: not this program's answers.
    f.panel->loadRemoteList("/unread", true, true);
    f.panel->listEnded(f.peer->listRequests.back().id);
    EXPECT_TRUE(f.panel->entries(kRemote).empty());
    EXPECT_EQ(f.panel->status(),
              "Cannot open /unread: The remote device runs an incompatible version of Corvessa; update both devices");
    requests += 2;
    EXPECT_EQ(f.peer->listRequests.size(), requests);

    // A refused listing: the reason and the host's error in the text, one retry.
    f.panel->loadRemoteList("/locked", true, true);
    ZVBytes refused = f.peer->listRequests.back().id;
    f.panel->listPageReceived(refused, page("", 0, {}, 13, ZVFileReason::accessDenied));
    EXPECT_EQ(f.panel->status(), "Cannot open /locked: Permission denied; retrying\u2026");
    EXPECT_TRUE(f.panel->entries(kRemote).empty()) << "no rows of another folder under /locked";
    f.queue->advance(250);
    EXPECT_EQ(f.peer->listRequests.size(), requests + 2);
    EXPECT_EQ(f.peer->listRequests.back().path, "/locked");
    f.queue->advance(2000);
    EXPECT_EQ(f.panel->status(), "Remote folder /locked did not finish loading. Press Refresh to retry.");
}

// A local copy is prepared off the panel's queue (the walk reads every file for its digest):
// "Preparing…" stands meanwhile and the panel goes on answering; then the items the offer went
// without are named and stay before the others' progress, and an offer that sends nothing says why.
TEST(FilePanelLocalTest, OffersArePreparedAsideAndNameWhatWasLeftOut) {
    Fixture f;
    f.panel->openPath(kLocal, "/");
    f.settleLocal([&] { return !f.panel->entries(kLocal).empty(); });
    f.panel->loadRemoteList("/data", true, true);
    ZVBytes id = f.peer->listRequests.back().id;
    struct Case {
        ZVMacPanelOffer offer;
        std::string status;
    };
    const std::string link = "Not sent: Tree/ln: it is a symbolic link";
    for (const Case& c : std::vector<Case>{
             {{true, 0, {}}, ""},
             {{true, 0, {{"Tree/ln", 62}}}, link},
             {{false, 0, {{"secret.txt", 13}, {"bad\\name", 92}}}, "Not sent: secret.txt (+1): Permission denied"},
             {{true, 0, {{"bad\\name", 92}}}, "Not sent: bad\\name: its name holds a backslash or a line break"},
             // Drawn on one line.
             {{true, 0, {{"two\nlines", 92}}}, "Not sent: two?lines: its name holds a backslash or a line break"},
             {{true, 0, {{"Tree/pipe", 22}}}, "Not sent: Tree/pipe: it is not a regular file"},
             {{true, 0, {{"gone", 2}, {"odd", 5}, {"x", 62}}}, "Not sent: gone (+2): The file or folder no longer exists"},
             {{false, 16, {}}, "\u2192  Failed: The remote device is busy; try again later"},
             {{false, 27, {}}, "\u2192  Failed: System error 27"},
         }) {
        f.peer->nextOffer = c.offer;
        f.panel->selectionChanged(kLocal, {0});
        f.panel->copySelected(kLocal, false);
        f.settleOffers();
        EXPECT_EQ(f.panel->status(), c.status);
    }
    // The refusal stays before the transfer's progress.
    f.peer->nextOffer = {true, 0, {{"Tree/ln", 62}}};
    f.panel->copySelected(kLocal, false);
    f.settleOffers();
    ZVMacTransferProgress progress;
    progress.transferID = ZVBytes(16, 1);
    progress.outgoing = true;
    progress.state = ZVMacTransferState::transferring;
    progress.totalBytes = 1;
    f.panel->showTransferProgress(progress);
    EXPECT_EQ(f.panel->status(), link + "  \u00B7  \u2192  0%");

    // While an offer is being prepared the panel still takes answers and shows them.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    f.peer->nextOffer = {true, 0, {}};
    f.peer->duringOffer = [released] { released.wait(); };
    f.panel->copySelected(kLocal, false);
    EXPECT_EQ(f.panel->status(), "Preparing\u2026");
    f.panel->listPageReceived(id, page("/data", 0, {entry("/data", "late.txt")}));
    EXPECT_EQ(names(f.panel->entries(kRemote)), (std::vector<std::string>{"late.txt"}));
    EXPECT_EQ(f.panel->preparingOffers(), 1u);
    release.set_value();
    f.settleOffers();
    EXPECT_EQ(f.panel->status(), "");
    // A host's answer that went without some items names them the same way.
    f.panel->fetchLeftOut({{"Tree/ln", 62}}, 3);
    EXPECT_EQ(f.panel->status(), "Not sent: Tree/ln (+2): it is a symbolic link");
}

TEST(FilePanelRemoteTest, ActionsHandTheSelectionAndNewFoldersToTheHost) {
    Fixture f;
    f.panel->loadRemoteList("/data", true, true);
    ZVBytes id = f.peer->listRequests.back().id;
    f.panel->listPageReceived(id, page("/data", 0, {entry("/data", "sub", true), entry("/data", "f.txt")}));
    f.panel->listEnded(id);
    f.panel->copySelected(kLocal, false);
    EXPECT_TRUE(f.peer->offers.empty()) << "nothing selected sends nothing";

    f.panel->selectionChanged(kRemote, {1, 7, 0});
    f.panel->copySelected(kRemote, true);
    EXPECT_EQ(f.peer->fetches, (std::vector<testing::FakePeer::Handoff>{{{"/data/sub", "/data/f.txt"}, "", true}}));
    EXPECT_EQ(f.panel->activeSide(), kRemote);

    f.panel->openRow(kRemote, 1);
    EXPECT_EQ(f.peer->listRequests.size(), 1u) << "a file does not open";

    struct Folder {
        std::string pane;
        std::string name;
        std::vector<std::string> sent;
    };
    for (const Folder& c : std::vector<Folder>{{"/data", "x", {"/data/x"}},
                                               {"/", "x", {"/x"}},
                                               {"C:\\Data", "x", {"C:\\Data\\x"}},
                                               {"C:\\", "x", {"C:\\x"}},
                                               {"/data", "", {}},
                                               {"/data", "..", {}},
                                               {"/data", "a/b", {}}}) {
        Fixture g;
        g.panel->loadRemoteList(c.pane, true, true);
        g.panel->createFolderNamed(kRemote, c.name);
        EXPECT_EQ(g.peer->mkdirs, c.sent) << c.pane << " + " << c.name;
    }

    EXPECT_TRUE(f.panel->dropLocalPathsOnRemote({"/tmp/a"}, 0));
    EXPECT_TRUE(f.panel->dropLocalPathsOnRemote({"/tmp/b"}, 1));
    EXPECT_FALSE(f.panel->dropLocalPathsOnRemote({}, 0));
    f.settleOffers();
    EXPECT_EQ(f.peer->offers, (std::vector<testing::FakePeer::Handoff>{{{"/tmp/a"}, "/data/sub", false},
                                                                        {{"/tmp/b"}, "/data", false}}));

    // A failed answer stays on the status line through the reload that follows it.
    size_t requests = f.peer->listRequests.size();
    f.panel->operationFinished(1, "", 8);
    EXPECT_EQ(f.peer->listRequests.size(), requests + 1) << "the reload follows the answer";
    f.panel->listPageReceived(f.peer->listRequests.back().id, page("/data", 0, {}));
    f.panel->listEnded(f.peer->listRequests.back().id);
    EXPECT_EQ(f.panel->status(), "Operation failed: An item with this name already exists");
    f.panel->fetchRefused(5);
    EXPECT_EQ(f.panel->status(), "Download refused: The file or folder no longer exists");
}

TEST(FilePanelLocalTest, LocalFoldersShowWhereTheyAre) {
    TempFolder temp;
    std::string real = temp.path() + "/real";
    fs::create_directories(real + "/inner");
    std::ofstream(real + "/file.txt") << "x";
    fs::create_directory_symlink(real, temp.path() + "/link");

    Fixture f;
    std::string canonical = fs::canonical(real).string();
    f.panel->openPath(kLocal, canonical);
    f.settleLocal([&] { return !f.panel->entries(kLocal).empty(); });
    EXPECT_EQ(names(f.panel->entries(kLocal)), (std::vector<std::string>{"inner", "file.txt"}));
    EXPECT_EQ(f.panel->pathText(kLocal), canonical);

    // Other forms of it show its rows, and the path field says where they are.
    for (const std::string& typed : {canonical + "/", temp.path() + "/link", temp.path() + "/link/",
                                     canonical + "/inner/.."}) {
        f.panel->openPath(kLocal, "/");
        f.settleLocal([&] { return f.panel->pathText(kLocal) == "/" && !f.panel->entries(kLocal).empty(); });
        f.panel->openPath(kLocal, typed);
        f.settleLocal([&] { return f.panel->pathText(kLocal) == canonical; });
        EXPECT_EQ(names(f.panel->entries(kLocal)), (std::vector<std::string>{"inner", "file.txt"})) << typed;
        EXPECT_EQ(f.panel->pathText(kLocal), canonical) << typed;
        EXPECT_EQ(f.panel->status(), "") << typed;
    }
    f.panel->goBack(kLocal);
    f.settleLocal([&] { return f.panel->pathText(kLocal) == "/"; });
    EXPECT_EQ(f.panel->pathText(kLocal), "/") << "back returns to the folder before";

    f.panel->openPath(kLocal, temp.path() + "/missing");
    f.settleLocal([&] { return !f.panel->status().empty(); });
    EXPECT_EQ(f.panel->status(), "Cannot open " + temp.path() + "/missing: The file or folder no longer exists");
    EXPECT_TRUE(f.panel->entries(kLocal).empty());

    f.panel->openPath(kLocal, canonical);
    f.settleLocal([&] { return !f.panel->entries(kLocal).empty(); });
    f.panel->createFolderNamed(kLocal, "made");
    f.settleLocal([&] { return f.panel->entries(kLocal).size() == 3; });
    EXPECT_TRUE(fs::is_directory(real + "/made"));
    EXPECT_EQ(names(f.panel->entries(kLocal)), (std::vector<std::string>{"inner", "made", "file.txt"}));
}

// "~" is the home folder of the pane's own side, the host's as its roots name it; a path that is
// not a full one says so and asks nothing.
TEST(FilePanelPathTest, TheHomeFolderAndPathsThatNameNoFolder) {
    TempFolder home;
    fs::create_directories(home.path() + "/Documents");
    std::ofstream(home.path() + "/Documents/letter.txt") << "x";
    std::string canonicalHome = fs::canonical(home.path()).string();
    Fixture f(canonicalHome);
    struct Case {
        ZVMacFilePaneSide side;
        std::string typed;
        std::string opened;  // empty: nothing opens
        std::string status;
    };
    const std::string hostHome = "/home/them";
    const std::string notFull = ": type a full path, beginning with / or ~";
    for (const Case& c : std::vector<Case>{
             {kLocal, "~", canonicalHome, ""},
             {kLocal, "~/Documents", canonicalHome + "/Documents", ""},
             {kLocal, "~//Documents/", canonicalHome + "/Documents", ""},
             {kLocal, "Documents", "", "Cannot open Documents" + notFull},
             {kLocal, "~them", "", "Cannot open ~them" + notFull},
             {kRemote, "~", "", "Cannot open ~: the remote device has not named its home folder yet"},
         }) {
        size_t requests = f.peer->listRequests.size();
        f.panel->openPath(c.side, c.typed);
        if (c.side == kLocal && !c.opened.empty()) {
            f.settleLocal([&] { return f.panel->pathText(kLocal) == c.opened && !f.panel->entries(kLocal).empty(); });
            EXPECT_EQ(f.panel->pathText(kLocal), c.opened) << c.typed;
        }
        EXPECT_EQ(f.panel->status(), c.status) << c.typed;
        if (c.side == kRemote) {
            EXPECT_EQ(f.peer->listRequests.size(), requests) << c.typed;
        }
    }
    EXPECT_EQ(names(f.panel->entries(kLocal)), (std::vector<std::string>{"letter.txt"}));

    f.panel->loadRemoteRoots(false);
    ZVMacFileRoot named = root(hostHome);
    named.name = "Home";
    f.answerRoots({root("/"), named});
    for (const Case& c : std::vector<Case>{{kRemote, "~", hostHome, ""},
                                           {kRemote, "~/Documents", hostHome + "/Documents", ""},
                                           {kRemote, "Documents", "", "Cannot open Documents" + notFull}}) {
        size_t requests = f.peer->listRequests.size();
        f.panel->openPath(kRemote, c.typed);
        if (c.opened.empty()) {
            EXPECT_EQ(f.peer->listRequests.size(), requests) << c.typed;
            EXPECT_EQ(f.panel->status(), c.status) << c.typed;
        } else {
            ASSERT_EQ(f.peer->listRequests.size(), requests + 1) << c.typed;
            EXPECT_EQ(f.peer->listRequests.back().path, c.opened);
        }
    }

    struct Join {
        std::string typed, home;
        std::optional<std::string> path;
    };
    for (const Join& c : std::vector<Join>{{"~", "/", "/"},
                                           {"~/a", "/", "/a"},
                                           {"~/a/b", "C:\\Users\\me", "C:\\Users\\me\\a\\b"},
                                           {"~/a", "", std::nullopt},
                                           {"/x/~", "", "/x/~"},
                                           {"~x", "/h", "~x"}}) {
        EXPECT_EQ(pathFromHome(c.typed, c.home), c.path) << c.typed << " from " << c.home;
    }
}

// A copy from the host into a local folder that is gone asks nothing of the host and says why,
// and the failure stays through the reloads that follow.
TEST(FilePanelLocalTest, AFetchIntoAFolderThatIsGoneSaysWhy) {
    TempFolder temp;
    std::string folder = fs::canonical(temp.path()).string() + "/gone";
    fs::create_directories(folder);
    Fixture f;
    f.panel->openPath(kLocal, folder);
    f.settleLocal([&] { return f.panel->pathText(kLocal) == folder; });
    f.panel->loadRemoteList("/data", true, true);
    ZVBytes id = f.peer->listRequests.back().id;
    f.panel->listPageReceived(id, page("/data", 0, {entry("/data", "f.txt")}));
    f.panel->listEnded(id);
    fs::remove(folder);
    f.peer->sends = false;  // as the bridge refuses a destination that is not a folder here
    f.panel->selectionChanged(kRemote, {0});
    f.panel->copySelected(kRemote, false);
    EXPECT_EQ(f.panel->status(), "\u2190  Failed: The file or folder no longer exists");
    // The reload a transfer's end makes: the pane's folder cannot be listed either.
    f.panel->loadLocalList(folder, false, true);
    f.settleLocal([&] { return f.panel->model().local.nextPage == 1; });
    EXPECT_EQ(f.panel->status(), "\u2190  Failed: The file or folder no longer exists");
    EXPECT_FALSE(fs::exists(folder)) << "nothing made it again";
}

TEST(FilePanelLocalTest, LocalRootsSelectTheOneHoldingThePath) {
    TempFolder home;
    fs::create_directories(home.path() + "/Documents");
    std::string canonicalHome = fs::canonical(home.path()).string();
    struct Case {
        std::string path;
        std::string selectedRoot;
    };
    for (const Case& c : std::vector<Case>{{canonicalHome + "/Documents", canonicalHome + "/Documents"},
                                           {canonicalHome, canonicalHome},
                                           {"/etc", "/"}}) {
        Fixture f(canonicalHome);
        f.panel->loadLocalList(c.path, true, true);
        f.panel->loadLocalRoots();
        f.settleLocal([&] { return f.panel->selectedRoot(kLocal) >= 0; });
        int selected = f.panel->selectedRoot(kLocal);
        ASSERT_GE(selected, 0) << c.path;
        EXPECT_EQ(f.panel->roots(kLocal)[size_t(selected)].path, c.selectedRoot) << c.path;
    }
}

TEST(FilePanelWindowTest, FramesOfTheWindowPanesAndButtons) {
    struct Size {
        platform::Rect visible;
        platform::Rect frame;
    };
    for (const Size& c : std::vector<Size>{{{0, 0, 1920, 1080}, {370, 180, 1180, 720}},
                                           {{0, 0, 1000, 700}, {40, 42, 920, 616}},
                                           {{0, 0, 2560, 1440}, {690, 360, 1180, 720}}}) {
        platform::Rect frame = ZVMacFilePanelWindow::frameIn(c.visible);
        EXPECT_DOUBLE_EQ(frame.x, c.frame.x);
        EXPECT_DOUBLE_EQ(frame.y, c.frame.y);
        EXPECT_DOUBLE_EQ(frame.width, c.frame.width);
        EXPECT_DOUBLE_EQ(frame.height, c.frame.height);
    }
    EXPECT_DOUBLE_EQ(ZVMacFilePanelWindow::frameIn(std::nullopt).width, 1180);

    ZVMacFilePaneView pane(platform::Rect{0, 0, 420, 480});
    pane.layout();
    auto expectFrame = [](const platform::View& view, platform::Rect rect, const char* what) {
        EXPECT_EQ(view.frame().x, rect.x) << what;
        EXPECT_EQ(view.frame().y, rect.y) << what;
        EXPECT_EQ(view.frame().width, rect.width) << what;
        EXPECT_EQ(view.frame().height, rect.height) << what;
    };
    expectFrame(*pane.roots, {132, 443, 278, 26}, "roots");
    expectFrame(*pane.path, {306, 409, 104, 24}, "path");
    expectFrame(*pane.scroll, {10, 10, 400, 393}, "scroll");
    pane.setFrame({0, 0, 200, 120});
    pane.layout();
    expectFrame(*pane.roots, {132, 83, 120, 26}, "narrow roots");
    expectFrame(*pane.path, {306, 49, 80, 24}, "narrow path");
    expectFrame(*pane.up, {164, 48, 54, 27}, "narrow up");
    expectFrame(*pane.scroll, {10, 10, 180, 80}, "low scroll");

    Fixture f;
    f.panel->show(platform::Rect{0, 0, 1920, 1080});
    auto* window = f.panel->window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->window().title(), "Corvessa - Files");
    EXPECT_TRUE(window->visible());
    // Content 1180 x 720: panes 504 wide, 670 high; buttons from the middle (360).
    expectFrame(*window->localPane, {12, 38, 504, 670}, "local pane");
    expectFrame(*window->remotePane, {664, 38, 504, 670}, "remote pane");
    expectFrame(*window->copyToRemote, {528, 435, 124, 32}, "copy to remote");
    expectFrame(*window->newFolder, {528, 262, 124, 32}, "new folder");
    expectFrame(*window->status, {12, 7, 1156, 20}, "status");
    EXPECT_EQ(window->copyToRemote->title(), "Copy  \u2192");
    EXPECT_EQ(window->moveToLocal->title(), "\u2190  Move");
    EXPECT_EQ(f.panel->pathText(kLocal), "/");
    EXPECT_EQ(names(f.panel->entries(kLocal)).size(), 4u) << "the quick folders until the listing arrives";
    EXPECT_EQ(f.peer->rootsRequests.size(), 1u);

    // The keyboard starts in the local table; Tab goes round the path fields and tables (Shift:
    // backwards); Backspace in a table goes up, in a path field it edits.
    auto& shown = window->window();
    using Key = platform::KeyEvent::Key;
    EXPECT_EQ(shown.firstResponder(), window->localPane->table);
    const std::vector<std::pair<unsigned, std::shared_ptr<platform::View>>> tabs = {
        {0, window->remotePane->path},
        {0, window->remotePane->table},
        {0, window->localPane->path},
        {platform::modifierShift, window->remotePane->table},
        {platform::modifierShift, window->remotePane->path},
    };
    for (size_t index = 0; index < tabs.size(); ++index) {
        shown.dispatchKeyEvent(platform::KeyEvent{Key::tab, tabs[index].first});
        EXPECT_EQ(shown.firstResponder(), tabs[index].second) << "tab " << index;
    }
    f.panel->loadRemoteList("/data/sub", true, true);
    size_t lists = f.peer->listRequests.size();
    window->remotePane->path->setText("/x");
    shown.dispatchKeyEvent(platform::KeyEvent{Key::backspace});
    EXPECT_EQ(window->remotePane->path->text(), "/");
    EXPECT_EQ(f.peer->listRequests.size(), lists);
    shown.dispatchKeyEvent(platform::KeyEvent{Key::tab});
    shown.dispatchKeyEvent(platform::KeyEvent{Key::backspace});
    ASSERT_EQ(f.peer->listRequests.size(), lists + 1);
    EXPECT_EQ(f.peer->listRequests.back().path, "/data");

    f.panel->dismiss();
    f.queue->drain();
    EXPECT_FALSE(window->visible());
    EXPECT_EQ(f.panel->pathText(kLocal), "");
}

}  // namespace
}  // namespace corvessa

namespace corvessa {
namespace {

ZVMacTransferProgress ended(bool outgoing, std::string destination, bool moved = false) {
    ZVMacTransferProgress progress;
    progress.outgoing = outgoing;
    progress.state = ZVMacTransferState::completed;
    progress.completedBytes = progress.totalBytes = 10;
    progress.destination = std::move(destination);
    progress.sourceMoved = moved;
    return progress;
}

TEST(FilePanelProgressTest, FinishedTransfersReloadTheShownFoldersOnce) {
    TempFolder temp;
    Fixture f;
    f.panel->show(platform::Rect{0, 0, 1920, 1080});
    f.settleLocal([&] { return f.panel->model().local.nextPage == 1; });
    f.panel->openPath(kLocal, temp.path());
    f.settleLocal([&] { return f.panel->model().local.nextPage == 1; });
    f.panel->loadRemoteList("/data", true, true);
    size_t lists = f.peer->listRequests.size();

    // Two transfers into the shown host folder 100 ms apart: one reload, 300 ms after the first.
    f.panel->showTransferProgress(ended(true, "/data/"));
    f.queue->advance(100);
    f.panel->showTransferProgress(ended(true, "/data"));
    f.queue->advance(199);
    EXPECT_EQ(f.peer->listRequests.size(), lists);
    f.queue->advance(1);
    EXPECT_EQ(f.peer->listRequests.size(), lists + 1);
    f.queue->advance(1000);
    EXPECT_EQ(f.peer->listRequests.size(), lists + 1);

    // A completed incoming move into the shown local folder reloads both panes: the item that
    // arrived shows up. (The listing runs on its own thread, so only its result is checked.)
    EXPECT_TRUE(f.panel->entries(kLocal).empty());
    std::ofstream(temp.path() + "/arrived.txt") << "x";
    f.panel->showTransferProgress(ended(false, temp.path() + "/.", true));
    f.queue->advance(300);
    EXPECT_EQ(f.peer->listRequests.size(), lists + 2);
    f.settleLocal([&] { return !f.panel->entries(kLocal).empty(); });
    EXPECT_EQ(names(f.panel->entries(kLocal)), std::vector<std::string>{"arrived.txt"});

    // Elsewhere, or with the window hidden, only the status changes.
    f.panel->showTransferProgress(ended(true, "/other"));
    f.queue->advance(1000);
    EXPECT_EQ(f.peer->listRequests.size(), lists + 2);
    f.panel->window()->hide();
    f.panel->showTransferProgress(ended(true, "/data"));
    EXPECT_EQ(f.panel->status(), "\u2192  100%");
    f.queue->advance(1000);
    EXPECT_EQ(f.peer->listRequests.size(), lists + 2);
}

// A finished copy into a shown folder still says so once that folder was reloaded to show what
// arrived, whichever way it went.
TEST(FilePanelProgressTest, AFinishedCopyStaysOnTheStatusLineThroughTheReload) {
    struct Case {
        bool outgoing;
        std::string line;
    };
    for (const Case& c : {Case{true, "\u2192  100%"}, Case{false, "\u2190  100%"}}) {
        SCOPED_TRACE(c.line);
        TempFolder temp;
        Fixture f;
        f.panel->show(platform::Rect{0, 0, 1920, 1080});
        f.panel->openPath(kLocal, temp.path());
        f.settleLocal([&] { return f.panel->model().local.nextPage == 1; });
        f.panel->loadRemoteList("/data", true, true);
        f.panel->listEnded(f.peer->listRequests.back().id);
        const size_t lists = f.peer->listRequests.size();

        f.panel->showTransferProgress(ended(c.outgoing, c.outgoing ? "/data" : temp.path(), true));
        EXPECT_EQ(f.panel->status(), c.line);
        // The moved source's pane and the destination's are both reloaded.
        f.queue->advance(1000);
        ASSERT_EQ(f.peer->listRequests.size(), lists + 1);
        EXPECT_EQ(f.panel->status(), c.line) << "while the host's folder reloads";
        const ZVBytes reload = f.peer->listRequests.back().id;
        f.panel->listPageReceived(reload, page("/data", 0, {entry("/data", "arrived.txt")}));
        f.panel->listEnded(reload);
        f.settleLocal([&] { return f.panel->model().local.nextPage == 1; });
        EXPECT_EQ(names(f.panel->entries(kRemote)), std::vector<std::string>{"arrived.txt"});
        EXPECT_EQ(f.panel->status(), c.line);
    }
}

// The status line through transfers, one step after another on the panel's clock: a failure
// outlives the reload after it until another transfer moves or the person acts; a conflict
// shows its wait until bytes move again; the speed is that of the last three seconds.
TEST(FilePanelProgressTest, TheStatusLineKeepsFailuresAndShowsWaits) {
    Fixture f;
    f.panel->show(platform::Rect{0, 0, 1920, 1080});
    f.panel->loadRemoteList("/data", true, true);
    f.panel->listEnded(f.peer->listRequests.back().id);
    auto progress = [](uint8_t transfer, ZVMacTransferState state, uint64_t completed, uint32_t reason = 0) {
        ZVMacTransferProgress p;
        p.transferID = ZVBytes(16, transfer);
        p.outgoing = true;
        p.state = state;
        p.completedBytes = completed;
        p.totalBytes = 10'000'000;
        p.bytesPerSecond = completed / 10;  // the record's smoothed rate
        p.destination = "/data";
        p.reason = reason;
        return p;
    };
    using S = ZVMacTransferState;
    const auto remoteList = [&] { return f.peer->listRequests.back().id; };
    struct Step {
        std::function<void()> act;
        int64_t afterMilliseconds;  // the clock moves on after the act
        std::string status;
    };
    const std::vector<Step> steps = {
        {[&] { f.panel->showTransferProgress(progress(1, S::transferring, 0)); }, 1000, "\u2192  0%"},
        {[&] { f.panel->showTransferProgress(progress(1, S::transferring, 1'000'000)); }, 1000,
         "\u2192  10%  100 KB/s"},
        {[&] { f.panel->showTransferProgress(progress(1, S::transferring, 2'300'000)); }, 0, "\u2192  23%  230 KB/s"},
        {[&] { f.panel->showTransferProgress(progress(1, S::paused, 2'300'000)); }, 0,
         "\u2192  Waiting: the copy is paused"},
        {[&] { f.panel->showTransferProgress(progress(1, S::failed, 2'300'000, 3)); }, 0,
         "\u2192  Failed: Not enough disk space"},
        // The reload after the failure runs and ends; three seconds on the failure is still there.
        {[&] {}, 300, "\u2192  Failed: Not enough disk space"},
        {[&] { f.panel->listEnded(remoteList()); }, 3000, "\u2192  Failed: Not enough disk space"},
        {[&] { f.panel->showTransferProgress(progress(2, S::transferring, 100'000)); }, 0, "\u2192  1%  10 KB/s"},
        // The conflict is on the transfer's second entry: its first is already across.
        {[&] {
             f.panel->conflictReported(ZVMacTransferConflict{ZVBytes(16, 2), 1, "/data/report.pdf"});
         }, 0, "\u2192  Waiting: report.pdf exists on the remote device"},
        {[&] { f.panel->showTransferProgress(progress(2, S::transferring, 100'000)); }, 1000,
         "\u2192  Waiting: report.pdf exists on the remote device"},
        {[&] { f.panel->showTransferProgress(progress(2, S::transferring, 600'000)); }, 0, "\u2192  6%  60 KB/s"},
        // Every byte is across and the host verifies them; then the copy is whole.
        {[&] { f.panel->showTransferProgress(progress(2, S::transferring, 10'000'000)); }, 0,
         "\u2192  Verifying\u2026"},
        {[&] { f.panel->showTransferProgress(progress(2, S::completed, 10'000'000)); }, 0, "\u2192  100%"},
        {[&] { f.panel->operationFinished(1, "", 8); }, 0, "Operation failed: An item with this name already exists"},
        {[&] { f.panel->goUp(kRemote); }, 0, "Loading remote folder /\u2026"},
    };
    for (size_t index = 0; index < steps.size(); ++index) {
        steps[index].act();
        EXPECT_EQ(f.panel->status(), steps[index].status) << "step " << index;
        f.queue->advance(steps[index].afterMilliseconds);
    }
}

// The new-folder button asks for the name in the window's alert; only its first button makes
// the folder, and a second request while one is up cancels the first.
TEST(FilePanelLocalTest, NewFolderAsksForTheNameInAnAlert) {
    TempFolder temp;
    Fixture f;
    f.panel->show(platform::Rect{0, 0, 1920, 1080});
    f.panel->openPath(kLocal, temp.path());
    f.settleLocal([&] { return f.panel->model().local.nextPage == 1 && f.panel->pathText(kLocal) != "/"; });
    auto* window = f.panel->window();
    ASSERT_NE(window, nullptr);

    struct Case {
        std::string name;
        size_t button;
        bool made;
    };
    for (const Case& c : std::vector<Case>{{"Made", 0, true}, {"Dropped", 1, false}, {"../Out", 0, false}}) {
        window->newFolder->action();
        auto alert = window->folderNameAlert();
        ASSERT_TRUE(alert) << c.name;
        EXPECT_TRUE(alert->isShown());
        EXPECT_EQ(alert->messageText, "New folder");
        EXPECT_EQ(alert->textField()->placeholder, "Name");
        ASSERT_EQ(alert->buttons().size(), 2u);
        EXPECT_EQ(alert->buttons()[0]->title(), "New folder");
        EXPECT_EQ(alert->buttons()[1]->title(), "Cancel");
        alert->textField()->setText(c.name);
        alert->performButton(c.button);
        EXPECT_FALSE(window->folderNameAlert());
        f.settleLocal([&] { return f.panel->model().local.nextPage == 1; });
        EXPECT_EQ(fs::is_directory(temp.path() + "/" + c.name), c.made) << c.name;
    }
    EXPECT_FALSE(fs::exists(fs::path(temp.path()).parent_path() / "Out"));

    window->newFolder->action();
    auto first = window->folderNameAlert();
    window->newFolder->action();
    auto second = window->folderNameAlert();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->isShown());
    EXPECT_TRUE(second->isShown());
    second->performButton(1);
}

TEST(FilePanelProgressTest, RemoteRowsWithUnsafeNamesAreNotFetched) {
    Fixture f;
    f.panel->loadLocalList("/tmp", true, true);
    ZVMacFileEntry bad{"../x", "/srv/../x", 1, 0, false, false};
    ZVMacFileEntry good{"x", "/srv/x", 1, 0, false, false};
    EXPECT_FALSE(f.panel->dropRemoteEntriesOnLocal({bad}, -1));
    EXPECT_TRUE(f.panel->dropRemoteEntriesOnLocal({bad, good}, -1));
    EXPECT_EQ(f.peer->fetches, (std::vector<testing::FakePeer::Handoff>{{{"/srv/x"}, "/tmp", false}}));
}

}  // namespace
}  // namespace corvessa

namespace corvessa {
namespace {

TEST(FilePanelForeignDropTest, OtherApplicationsDropFilesOnTheRemotePaneOnly) {
    Fixture f;
    f.panel->show(platform::Rect{0, 0, 1920, 1080});
    f.panel->loadRemoteList("/data", true, true);
    ZVBytes id = f.peer->listRequests.back().id;
    f.panel->listPageReceived(id, page("/data", 0, {entry("/data", "f.txt")}));
    f.panel->listEnded(id);
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        platform::Point point;
        bool taken;
    };
    // Window 1180 x 720: the local table spans x 22..506, the remote one x 674..1158.
    for (const Case& c : std::vector<Case>{{"files on the remote pane", {"/tmp/a", "/tmp/b"}, {900, 60}, true},
                                           {"plain files on the local pane", {"/tmp/a"}, {200, 60}, false},
                                           {"a promise (no files) on the remote pane", {}, {900, 60}, false},
                                           {"files between the panes", {"/tmp/a"}, {590, 300}, false},
                                           {"files on the status line", {"/tmp/a"}, {900, 10}, false}}) {
        f.peer->offers.clear();
        EXPECT_EQ(f.panel->canAcceptForeignDrop(c.paths, c.point), c.taken) << c.what;
        EXPECT_EQ(f.panel->performForeignDrop(c.paths, c.point), c.taken) << c.what;
        f.settleOffers();
        auto expected = c.taken ? std::vector<testing::FakePeer::Handoff>{{c.paths, "/data", false}}
                                : std::vector<testing::FakePeer::Handoff>{};
        EXPECT_EQ(f.peer->offers, expected) << c.what;
    }
    EXPECT_TRUE(f.peer->fetches.empty());
}

}  // namespace
}  // namespace corvessa

namespace corvessa {
namespace {

// The host's disk as a folder here: a fetch copies the named items into the destination.
struct CopyingFetcher : ZVMacRemoteFileFetching {
    bool fetchRemoteItems(const std::vector<std::string>& paths, const std::string& destination,
                          Completion completion) override {
        std::vector<std::string> landed;
        for (const auto& path : paths) {
            fetched.push_back(path);
            fs::path target = fs::path(destination) / fs::path(path).filename();
            fs::copy_file(path, target);
            landed.push_back(target.string());
        }
        completion(landed);
        return true;
    }
    std::vector<std::string> fetched;  // touched on the promise's queue, read after it settled
};

struct PromisingPeer : testing::FakePeer {
    std::shared_ptr<ZVMacRemoteFileFetching> remoteFetcher() override { return fetcher; }
    std::shared_ptr<CopyingFetcher> fetcher = std::make_shared<CopyingFetcher>();
};

TEST(FilePanelPromiseTest, RemoteRowsArriveAsPromisesAndNeverOverwrite) {
    char remoteTemplate[] = "/tmp/panel-remote-XXXXXX";
    char localTemplate[] = "/tmp/panel-local-XXXXXX";
    fs::path remoteDir = ::mkdtemp(remoteTemplate);
    fs::path localDir = ::mkdtemp(localTemplate);
    std::ofstream(remoteDir / "new.txt") << "from host";
    std::ofstream(remoteDir / "kept.txt") << "from host";
    std::ofstream(localDir / "kept.txt") << "mine";

    auto peer = std::make_shared<PromisingPeer>();
    auto queue = std::make_shared<testing::FakePanelQueue>();
    auto panel = ZVMacFilePanel::create(peer, std::make_shared<ZVMacFileSystem>("/", "/", "/nonexistent-volumes"),
                                        testing::englishText, queue);
    panel->loadLocalList(localDir.string(), true, true);
    auto settle = [&](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            queue->drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        queue->drain();
    };
    settle([&] { return panel->model().local.path == localDir.string(); });

    auto row = [&](const std::string& name) {
        return ZVMacFileEntry{name, (remoteDir / name).string(), 9, 0, false, false};
    };
    struct Case {
        const char* what;
        ZVMacFileEntry entry;
        bool taken;
        std::string status;
    };
    for (const Case& c : std::vector<Case>{{"a new item", row("new.txt"), true, ""},
                                           {"an existing item", row("kept.txt"), true, "File exists"},
                                           {"a name climbing out", row(".."), false, ""},
                                           {"a name with a slash", row("a/new.txt"), false, ""}}) {
        EXPECT_EQ(panel->dropRemoteEntriesOnLocal({c.entry}, -1), c.taken) << c.what;
        settle([&] { return panel->remotePromiseDelegates().empty(); });
        if (!c.status.empty()) {
            EXPECT_EQ(panel->status(), c.status) << c.what;
        }
    }
    settle([&] { return fs::exists(localDir / "new.txt"); });
    std::ifstream arrived(localDir / "new.txt"), kept(localDir / "kept.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(arrived), {}), "from host");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
    EXPECT_EQ(peer->fetcher->fetched, std::vector<std::string>{(remoteDir / "new.txt").string()})
        << "an existing item is refused before anything is fetched";
    EXPECT_TRUE(peer->fetches.empty());
    settle([&] {
        for (const auto& entry : panel->entries(ZVMacFilePaneSide::local))
            if (entry.name == "new.txt") return true;
        return false;
    });
    bool shown = false;
    for (const auto& entry : panel->entries(ZVMacFilePaneSide::local)) shown |= entry.name == "new.txt";
    EXPECT_TRUE(shown) << "the local pane reloads once the promise delivered";
    fs::remove_all(remoteDir);
    fs::remove_all(localDir);
}

}  // namespace
}  // namespace corvessa

namespace corvessa {
namespace {

// Another application's side of a drag of promises: it keeps what the drag offered, and the test
// answers for the target.
struct RecordingPromiseDrag : platform::FilePromiseDragSource {
    bool begin(const std::string& name, Write writer, Ended end) override {
        proposed = name;
        write = std::move(writer);
        ended = std::move(end);
        return true;
    }
    std::string proposed;
    Write write;
    Ended ended;
};

// Drains the panel's queue until done (generously), for work that hops from other threads.
void settleUntil(testing::FakePanelQueue& queue, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        queue.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    queue.drain();
}

std::map<std::string, std::string> folderContents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& item : fs::directory_iterator(folder)) {
        std::ifstream in(item.path());
        contents[item.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return contents;
}

TEST(FilePanelPromiseTest, RemoteRowsDraggedOutGoWhereTheTargetPutsTheFirst) {
    char remoteTemplate[] = "/tmp/panel-remote-XXXXXX";
    fs::path remoteDir = ::mkdtemp(remoteTemplate);
    std::ofstream(remoteDir / "a.txt") << "host a";
    std::ofstream(remoteDir / "b.txt") << "host b";
    auto peer = std::make_shared<PromisingPeer>();
    auto queue = std::make_shared<testing::FakePanelQueue>();
    auto panel = ZVMacFilePanel::create(peer, std::make_shared<ZVMacFileSystem>("/", "/", "/nonexistent-volumes"),
                                        testing::englishText, queue);
    auto drag = std::make_shared<RecordingPromiseDrag>();
    panel->setDragSources(nullptr, drag);
    panel->loadRemoteList(remoteDir.string(), true, true);
    ZVBytes id = peer->listRequests.back().id;
    const std::string remote = remoteDir.string();
    panel->listPageReceived(id, page(remote, 0, {entry(remote, "a.txt"), entry(remote, "b.txt")}));
    panel->listEnded(id);
    ASSERT_EQ(names(panel->entries(kRemote)), (std::vector<std::string>{"a.txt", "b.txt"}));

    struct Case {
        const char* what;
        std::vector<size_t> rows;
        std::string targetName;
        std::map<std::string, std::string> before;
        bool written;
        std::map<std::string, std::string> after;
        std::vector<std::string> fetched;
        std::string status;
    };
    const std::string a = (remoteDir / "a.txt").string(), b = (remoteDir / "b.txt").string();
    for (const Case& c : std::vector<Case>{
             {"one row where the target asks", {0}, "a.txt", {}, true, {{"a.txt", "host a"}}, {a}, ""},
             {"two rows beside the first", {0, 1}, "a.txt", {}, true,
              {{"a.txt", "host a"}, {"b.txt", "host b"}}, {a, b}, ""},
             {"one row the target renamed", {0}, "other.txt", {}, false, {}, {}, "Invalid argument"},
             {"two rows, the second already there", {0, 1}, "a.txt", {{"b.txt", "mine"}}, false,
              {{"a.txt", "host a"}, {"b.txt", "mine"}}, {a}, "File exists"},
             {"two rows, the first already there", {0, 1}, "a.txt", {{"a.txt", "mine"}}, false,
              {{"a.txt", "mine"}, {"b.txt", "host b"}}, {b}, "File exists"}}) {
        SCOPED_TRACE(c.what);
        char targetTemplate[] = "/tmp/panel-target-XXXXXX";
        fs::path target = ::mkdtemp(targetTemplate);
        for (const auto& [name, text] : c.before) std::ofstream(target / name) << text;
        ASSERT_TRUE(panel->dragRowsOut(kRemote, c.rows, {0, 0}));
        EXPECT_EQ(drag->proposed, "a.txt");
        // The target names its place from its own thread; the answer comes from the promises'.
        std::promise<bool> answered;
        drag->write((target / c.targetName).string(), [&answered](bool written) { answered.set_value(written); });
        auto answer = answered.get_future();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        bool written = answer.get();
        EXPECT_EQ(written, c.written);
        drag->ended(written);
        settleUntil(*queue, [&] { return panel->remotePromiseDelegates().empty(); });
        EXPECT_TRUE(panel->remotePromiseDelegates().empty());
        EXPECT_EQ(folderContents(target), c.after);
        EXPECT_EQ(peer->fetcher->fetched, c.fetched);
        if (!c.status.empty()) {
            EXPECT_EQ(panel->status(), c.status);
        }
        peer->fetcher->fetched.clear();
        fs::remove_all(target);
    }
    fs::remove_all(remoteDir);
}

}  // namespace
}  // namespace corvessa

namespace corvessa {
namespace {

TEST(FilePanelForeignDropTest, DirectSavesTakeOnlyNewSafeNamesOnTheLocalPane) {
    char folderTemplate[] = "/tmp/panel-save-XXXXXX";
    const std::string folder = ::mkdtemp(folderTemplate);
    std::ofstream(folder + "/kept.txt") << "mine";
    Fixture f;
    f.panel->show(platform::Rect{0, 0, 1920, 1080});
    f.panel->loadLocalList(folder, true, true);
    f.settleLocal([&] { return f.panel->entries(kLocal).size() == 1; });
    struct Case {
        const char* what;
        std::string name;
        platform::Point point;
        std::string path;
    };
    for (const Case& c : std::vector<Case>{{"a new name on the local pane", "new.txt", {200, 60}, folder + "/new.txt"},
                                           {"an existing item", "kept.txt", {200, 60}, ""},
                                           {"a name climbing out", "..", {200, 60}, ""},
                                           {"a name with a slash", "a/new.txt", {200, 60}, ""},
                                           {"an empty name", "", {200, 60}, ""},
                                           {"a promise on the remote pane", "new.txt", {900, 60}, ""}}) {
        EXPECT_EQ(f.panel->directSavePath(c.name, c.point), c.path) << c.what;
    }
    std::ifstream kept(folder + "/kept.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
    fs::remove_all(folder);
}

}  // namespace
}  // namespace corvessa
