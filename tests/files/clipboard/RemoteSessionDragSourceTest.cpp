// Drags out of the session window on real files in a temporary folder: which returned points
// start a drag, how the staged items move into a cache folder, and how long that folder lives.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "files/clipboard/ZVMacRemoteSessionDragSource.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;

class RemoteSessionDrag : public ::testing::Test {
public:
    RemoteSessionDrag() {
        root = fs::temp_directory_path() / ("session-drag-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(staging());
    }
    ~RemoteSessionDrag() override { fs::remove_all(root); }
    std::string staging() const { return root / "staging"; }
    std::string cache() const { return root / "cache" / "session-drags"; }
    std::string stage(const std::string& relative, const std::string& text = "content") {
        fs::path path = fs::path(staging()) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        return path;
    }
    std::vector<std::string> cacheFolders() const {
        std::vector<std::string> names;
        if (fs::exists(cache()))
            for (auto& entry : fs::directory_iterator(cache())) names.push_back(entry.path().filename());
        return names;
    }
    ZVMacRemoteSessionDragSource make(bool starts = true) {
        return ZVMacRemoteSessionDragSource(cache(), [this, starts](const std::vector<std::string>& items, double x,
                                                                     double y) {
            begun.push_back({items, x, y});
            return starts;
        });
    }
    struct Begun {
        std::vector<std::string> items;
        double x, y;
    };
    fs::path root;
    std::vector<Begun> begun;
};

TEST_F(RemoteSessionDrag, TheReturnedPointMustLieWithinSixteenOfTheExit) {
    struct Case {
        int32_t x, y;
        bool starts;
    };
    const std::vector<Case> cases = {
        {100, 200, true}, {132, 168, true}, {100, 201, false}, {99, 200, false}, {116, 184, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        auto drag = make();
        ASSERT_EQ(drag.recordBoundaryPoint(116.0, 184.0), std::make_pair(116, 184));
        EXPECT_EQ(drag.beginDrag({stage("a.txt")}, c.x, c.y), c.starts);
        EXPECT_EQ(drag.active(), c.starts);
        // A refused point leaves the exit in place; a started drag consumed it.
        EXPECT_EQ(drag.boundaryPoint().has_value(), !c.starts);
        drag.clearCache();
    }
}

TEST_F(RemoteSessionDrag, BoundaryPointsAreRoundedHalfAwayFromZeroAndRangeChecked) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x, y;
        std::optional<std::pair<int32_t, int32_t>> expected;
    };
    const std::vector<Case> cases = {
        {2.5, -2.5, std::make_pair(3, -3)},
        {2147483647.0, -2147483648.0, std::make_pair(2147483647, int32_t(-2147483648))},
        {2147483648.0, 0, std::nullopt},
        {nan, 0, std::nullopt},
        {0, std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto drag = make();
        EXPECT_EQ(drag.recordBoundaryPoint(c.x, c.y), c.expected);
    }
    auto drag = make();
    drag.recordBoundaryPoint(10, 10);
    ASSERT_TRUE(drag.beginDrag({stage("a.txt")}, 10, 10));
    EXPECT_EQ(drag.recordBoundaryPoint(50, 50), std::nullopt);  // while a drag-out is active
    drag.forgetBoundaryPoint();
}

TEST_F(RemoteSessionDrag, StagedItemsMoveIntoACacheFolderOfTheirOwn) {
    auto drag = make();
    drag.recordBoundaryPoint(10, 10);
    const std::string file = stage("one/a.txt", "alpha");
    stage("two/folder/inner.txt", "beta");
    ASSERT_TRUE(drag.beginDrag({file, staging() + "/two/folder"}, 12, 8));
    ASSERT_EQ(begun.size(), 1u);
    ASSERT_EQ(cacheFolders().size(), 1u);
    const std::string folder = cache() + "/" + cacheFolders()[0];
    EXPECT_EQ(begun[0].items, (std::vector<std::string>{folder + "/a.txt", folder + "/folder"}));
    EXPECT_EQ(begun[0].x, 12);
    EXPECT_EQ(begun[0].y, 8);
    EXPECT_FALSE(fs::exists(file));
    std::ifstream inner(folder + "/folder/inner.txt");
    std::string text;
    inner >> text;
    EXPECT_EQ(text, "beta");
}

TEST_F(RemoteSessionDrag, AFailedDragOutLeavesNoCacheFolder) {
    struct Case {
        const char* what;
        bool starts;
        std::function<std::vector<std::string>()> paths;
    };
    const std::vector<Case> cases = {
        {"two items of the same name", true, [&] { return std::vector<std::string>{stage("x/a"), stage("y/a")}; }},
        {"a missing item", true, [&] { return std::vector<std::string>{stage("b"), staging() + "/missing"}; }},
        {"the local drag does not start", false, [&] { return std::vector<std::string>{stage("c")}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto drag = make(c.starts);
        drag.recordBoundaryPoint(0, 0);
        EXPECT_FALSE(drag.beginDrag(c.paths(), 0, 0));
        EXPECT_FALSE(drag.active());
        EXPECT_FALSE(fs::exists(cache()));
    }
}

TEST_F(RemoteSessionDrag, ADroppedDragKeepsItsCacheUntilTheNextDragOutOrAClear) {
    enum class Next { dragOut, clear };
    struct Case {
        const char* what;
        bool dropped;
        Next next;
    };
    const std::vector<Case> cases = {
        {"a drop, then another drag-out", true, Next::dragOut},
        {"a drop, then the panel opening or teardown", true, Next::clear},
        {"no drop", false, Next::clear},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto drag = make();
        drag.recordBoundaryPoint(0, 0);
        ASSERT_TRUE(drag.beginDrag({stage("a.txt")}, 0, 0));
        const auto first = cacheFolders();
        drag.dragEnded(c.dropped);
        EXPECT_FALSE(drag.active());
        EXPECT_FALSE(drag.activeRoot());
        EXPECT_FALSE(drag.boundaryPoint());
        // The target copies after the drag has ended: a drop's folder is still there.
        EXPECT_EQ(cacheFolders(), c.dropped ? first : std::vector<std::string>{});
        if (!c.dropped) {
            EXPECT_FALSE(fs::exists(cache()));
        }
        if (c.next == Next::dragOut) {
            drag.recordBoundaryPoint(0, 0);
            ASSERT_TRUE(drag.beginDrag({stage("b.txt")}, 0, 0));
            ASSERT_EQ(cacheFolders().size(), 1u);
            EXPECT_NE(cacheFolders(), first);
        }
        drag.clearCache();
        EXPECT_FALSE(fs::exists(cache()));
    }
}

}  // namespace
}  // namespace corvessa
