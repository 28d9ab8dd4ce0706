#include <gtest/gtest.h>

#include "client/panel/ZVMacFileBrowserModel.h"
#include "client/panel/ZVMacFileLoadCoordinators.h"
#include "client/panel/ZVMacFilePaths.h"

namespace corvessa {
namespace {

constexpr auto kLocal = ZVMacFilePaneSide::local;
constexpr auto kRemote = ZVMacFilePaneSide::remote;

ZVBytes id(uint8_t fill, size_t size = 16) { return ZVBytes(size, fill); }

ZVMacFileEntry entry(const std::string& name) { return ZVMacFileEntry{name, "/x/" + name, 1, 0, false, false}; }

ZVMacFilePage page(const std::string& path, int64_t index, std::vector<ZVMacFileEntry> entries, int32_t error = 0) {
    ZVMacFilePage p;
    p.path = path;
    p.pageIndex = index;
    p.entries = std::move(entries);
    p.error = error;
    return p;
}

std::vector<std::string> names(const std::vector<ZVMacFileEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

TEST(FileBrowserModelTest, HistoryMovesBackForwardAndUp) {
    ZVMacFileBrowserModel model;
    EXPECT_TRUE(model.navigate(kLocal, "/a"));
    EXPECT_TRUE(model.local.back.empty()) << "from an empty path nothing is recorded";
    model.local.forward = {"/z"};
    model.navigate(kLocal, "/a");
    EXPECT_TRUE(model.local.back.empty());
    EXPECT_TRUE(model.local.forward.empty()) << "the same folder still empties forward";
    EXPECT_FALSE(model.navigate(kLocal, ""));

    model.navigate(kLocal, "/b");
    EXPECT_EQ(model.goBack(kLocal), "/a");
    EXPECT_EQ(model.goForward(kLocal), "/b");
    EXPECT_EQ(model.local.back, std::vector<std::string>{"/a"});
    EXPECT_EQ(model.local.path, "/b");

    ZVMacFileBrowserModel empty;
    EXPECT_EQ(empty.goBack(kRemote), std::nullopt);
    EXPECT_EQ(empty.remote.forward.size(), 0u);

    ZVMacFileBrowserModel many;
    for (int i = 0; i <= 65; ++i) many.navigate(kRemote, "/p" + std::to_string(i));
    ASSERT_EQ(many.remote.back.size(), 64u);
    EXPECT_EQ(many.remote.back.front(), "/p1");
    EXPECT_EQ(many.remote.back.back(), "/p64");

    struct Up {
        std::string from;
        std::optional<std::string> to;
    };
    for (const Up& c : std::vector<Up>{{"/", std::nullopt},
                                       {"/Users", "/"},
                                       {"/srv/data/", "/srv"},
                                       {"C:\\Users\\Bob", "C:\\Users"},
                                       {"C:/Users", "C:\\"},
                                       {"C:\\", std::nullopt},
                                       {"Users", std::nullopt}}) {
        ZVMacFileBrowserModel m;
        m.local.path = c.from;
        EXPECT_EQ(m.goUp(kLocal), c.to) << c.from;
        EXPECT_EQ(m.local.path, c.to.value_or(c.from)) << c.from;
    }
}

TEST(FileBrowserModelTest, PathFunctions) {
    struct Normal {
        std::string path;
        std::optional<std::string> normal;
    };
    for (const Normal& c : std::vector<Normal>{{"C:\\Users\\", "c:\\users"},
                                               {"C:\\", "c:\\"},
                                               {"C:/Data/", "c:\\data"},
                                               {"/srv/data//", "/srv/data"},
                                               {"/", "/"},
                                               {"/Srv", "/Srv"},
                                               {"", std::nullopt}}) {
        EXPECT_EQ(normalizedRemotePath(c.path), c.normal) << c.path;
    }

    auto quick = quickFolderEntries("/");
    ASSERT_EQ(quick.size(), 4u);
    EXPECT_EQ(quick[0].path, "/Applications");
    EXPECT_EQ(quick[3].path, "/Users");
    EXPECT_TRUE(quick[2].directory);
    EXPECT_EQ(quickFolderEntries("/Volumes/Data//").front().path, "/Volumes/Data/Applications");
    EXPECT_TRUE(quickFolderEntries("Volumes").empty());

    EXPECT_FALSE(sameLocalPath("", "/"));
    EXPECT_TRUE(sameLocalPath("/usr/./lib/../lib/", "/usr/lib"));
    EXPECT_FALSE(sameLocalPath("/usr/lib", "/usr"));

    struct Destinations {
        std::string path;
        std::vector<std::string> names;
        std::vector<std::string> destinations;
    };
    for (const Destinations& c : std::vector<Destinations>{
             {"/home/u/Desk/report.txt", {"a.txt"}, {"/home/u/Desk/report.txt"}},
             {"/home/u/Desk/a.txt",
              {"a.txt", "b c.bin", "d"},
              {"/home/u/Desk/a.txt", "/home/u/Desk/b c.bin", "/home/u/Desk/d"}},
             {"/home/u/Desk/renamed.txt", {"a.txt", "b.txt"}, {"/home/u/Desk/a.txt", "/home/u/Desk/b.txt"}},
             {"/a.txt", {"a.txt", "b.txt"}, {"/a.txt", "/b.txt"}},
             {"a.txt", {"a.txt", "b.txt"}, {"a.txt", "b.txt"}}}) {
        EXPECT_EQ(promiseDestinations(c.path, c.names), c.destinations) << c.path;
    }
}

TEST(FileBrowserModelTest, PagesMergeInOrderUnderThePathAsAsked) {
    ZVMacFileBrowserModel model;
    model.beginList(kRemote, id(1), "/data", true);
    EXPECT_FALSE(model.acceptPage(kRemote, id(1), page("/data", 1, {entry("b")}))) << "page 1 before page 0";
    EXPECT_FALSE(model.acceptPage(kRemote, id(2), page("/data", 0, {entry("a")}))) << "another request";
    EXPECT_TRUE(model.acceptPage(kRemote, id(1), page("/data", 0, {entry("a")})));
    EXPECT_TRUE(model.acceptPage(kRemote, id(1), page("/data", 1, {entry("b")})));
    EXPECT_FALSE(model.acceptPage(kRemote, id(1), page("/data", 0, {entry("a")}))) << "a repeated page 0";
    EXPECT_EQ(names(model.remote.entries), (std::vector<std::string>{"a", "b"}));

    // The same folder again keeps its rows until its first page.
    model.beginList(kRemote, id(7), "/data", true);
    EXPECT_EQ(names(model.remote.entries), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(model.acceptPage(kRemote, id(7), page("/data", 0, {entry("a2")})));
    EXPECT_EQ(names(model.remote.entries), (std::vector<std::string>{"a2"}));

    // A folder typed in another form keeps that form: pages naming the folder's own path are
    // another folder's, and the rows of the folder before never show under the new path.
    model.beginList(kRemote, id(3), "/srv/link/", true);
    EXPECT_TRUE(model.remote.entries.empty());
    for (const char* named : {"/srv/real", "/srv/link"}) {
        EXPECT_FALSE(model.acceptPage(kRemote, id(3), page(named, 0, {entry("c")}))) << named;
    }
    EXPECT_TRUE(model.acceptPage(kRemote, id(3), page("/srv/link/", 0, {entry("c")})));
    EXPECT_TRUE(model.acceptPage(kRemote, id(3), page("/srv/link/", 1, {entry("d")})));
    EXPECT_EQ(model.remote.path, "/srv/link/");
    EXPECT_EQ(names(model.remote.entries), (std::vector<std::string>{"c", "d"}));
    EXPECT_TRUE(model.finishList(kRemote, id(3)));
    EXPECT_FALSE(model.finishList(kRemote, id(3)));

    // The pane takes the form the listing names only for its own request, before its first page.
    model.beginList(kRemote, id(8), "/srv/link/", true);
    EXPECT_FALSE(model.adoptListedPath(kRemote, id(9), "/srv/real")) << "another request";
    EXPECT_FALSE(model.adoptListedPath(kRemote, id(8), ""));
    EXPECT_TRUE(model.adoptListedPath(kRemote, id(8), "/srv/real"));
    EXPECT_TRUE(model.acceptPage(kRemote, id(8), page("/srv/real", 0, {entry("c")})));
    EXPECT_FALSE(model.adoptListedPath(kRemote, id(8), "/elsewhere")) << "a listing under way";
    EXPECT_FALSE(model.acceptPage(kRemote, id(8), page("/elsewhere", 1, {entry("d")})));
    EXPECT_EQ(model.remote.path, "/srv/real");
    EXPECT_EQ(names(model.remote.entries), (std::vector<std::string>{"c"}));

    // Page 0 with an error: the folder could not be listed and shows no rows; page 1 is next.
    model.beginList(kRemote, id(4), "/srv/link/", true);
    EXPECT_FALSE(model.acceptPage(kRemote, id(4), page("/elsewhere", 0, {}, 60)));
    EXPECT_TRUE(model.acceptPage(kRemote, id(4), page("/srv/link/", 0, {}, 60)));
    EXPECT_TRUE(model.remote.entries.empty());
    EXPECT_FALSE(model.remote.replaceVisibleEntriesOnFirstSuccess);
    EXPECT_EQ(model.remote.nextPage, 1);

    // The local pane empties at once unless it keeps its entries.
    model.local.entries = {entry("q")};
    model.beginList(kLocal, id(5), "/l", false);
    EXPECT_TRUE(model.local.entries.empty());
    model.beginList(kLocal, id(6, 15), "/m", false);
    EXPECT_EQ(model.local.path, "/l") << "a 15-byte ID starts nothing";
}

TEST(FileBrowserModelTest, RootsChooseTheStartFolderAtTheEnd) {
    auto root = [](std::string path, bool ready) {
        ZVMacFileRoot r;
        r.name = path;
        r.path = std::move(path);
        r.ready = ready;
        return r;
    };
    ZVMacFileBrowserModel model;
    model.beginRoots(id(1, 15));
    EXPECT_FALSE(model.acceptRoots(id(1, 15), {root("/", true)}, false, 0));
    model.beginRoots(id(1));
    EXPECT_TRUE(model.acceptRoots(id(1), {root("/home/me", true)}, true, 0));
    EXPECT_TRUE(model.remote.path.empty()) << "only the final message chooses";
    EXPECT_TRUE(model.acceptRoots(id(1), {root("/", true)}, false, 0));
    EXPECT_EQ(model.remote.path, "/");

    ZVMacFileBrowserModel drives;
    drives.beginRoots(id(2));
    drives.acceptRoots(id(2), {root("C:\\", false), root("D:\\", true)}, false, 0);
    EXPECT_EQ(drives.remote.path, "D:\\");
    EXPECT_FALSE(drives.acceptRoots(id(3), {}, false, 0));
}

using RootsKind = ZVMacFilePanelLoadAction::Kind;
using ListKind = ZVMacRemoteListLoadAction::Kind;

TEST(FileLoadCoordinatorTest, RootsRetryOnceThenFail) {
    ZVMacFilePanelLoadCoordinator roots;
    EXPECT_FALSE(roots.begin(id(1, 15), true));
    ASSERT_TRUE(roots.begin(id(1), false));
    EXPECT_EQ(roots.fail(60), (ZVMacFilePanelLoadAction{RootsKind::retry, 250, 60}));
    ASSERT_TRUE(roots.begin(id(2), false));
    EXPECT_EQ(roots.complete(id(1), false, 0).kind, RootsKind::ignore) << "the previous request after a retry";
    EXPECT_EQ(roots.complete(id(2), true, 0).kind, RootsKind::await);
    EXPECT_EQ(roots.fail(60), (ZVMacFilePanelLoadAction{RootsKind::fail, 0, 60}));
    EXPECT_EQ(roots.phase, (ZVMacFilePanelLoadPhase{ZVMacFilePanelLoadPhase::Kind::failed, 0, 60}));
    EXPECT_FALSE(roots.begin(id(3), false)) << "a third attempt without restart";
    ASSERT_TRUE(roots.begin(id(4), true));
    EXPECT_EQ(roots.complete(id(4), false, 0).kind, RootsKind::ready);
    EXPECT_TRUE(roots.activeRequestID.empty());

    EXPECT_EQ(nextGeneration(18446744073709551615ULL), 1u);
    EXPECT_EQ(nextGeneration(0), 1u);
}

TEST(FileLoadCoordinatorTest, ListingFollowsItsRequestAndPath) {
    ZVMacRemoteListLoadCoordinator list;
    EXPECT_FALSE(list.begin("/data", id(1, 15), true));
    EXPECT_FALSE(list.begin("", id(1), true));
    uint64_t navigation = list.navigation;
    ASSERT_TRUE(list.begin("/data", id(1), true));
    EXPECT_EQ(list.navigation, navigation + 1);
    EXPECT_EQ(list.receivePage(id(1), "/other", 0).kind, ListKind::ignore);
    EXPECT_EQ(list.receivePage(id(2), "/data", 0).kind, ListKind::ignore);
    EXPECT_EQ(list.receivePage(id(1), "/data", 0).kind, ListKind::await);
    EXPECT_EQ(list.receivePage(id(1), "/data", 13), (ZVMacRemoteListLoadAction{ListKind::retry, "/data", 250, 13}));
    EXPECT_FALSE(list.begin("/else", id(3), false)) << "a retry of another path";
    ASSERT_TRUE(list.begin("/data", id(3), false));
    EXPECT_EQ(list.navigation, navigation + 1) << "a retry keeps the navigation";
    EXPECT_EQ(list.finish(id(3)), (ZVMacRemoteListLoadAction{ListKind::ready, "/data"}));
    EXPECT_EQ(list.finish(id(3)).kind, ListKind::ignore) << "after ready";
    EXPECT_FALSE(list.begin("/data", id(4), false)) << "no attempt left";
    EXPECT_EQ(list.fail(60), (ZVMacRemoteListLoadAction{ListKind::fail, "/data", 0, 60}));

    list.reset();
    EXPECT_EQ(list.phase, ZVMacRemoteListLoadPhase{});
    EXPECT_TRUE(list.activePath.empty());
}

}  // namespace
}  // namespace corvessa
