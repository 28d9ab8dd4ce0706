// Placing dropped items on the host in real temporary folders, choosing the folder from what
// lies under the point, and the drop closure's mapping and event line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <stdlib.h>
#include <sys/stat.h>

#include "host/files/ZVHostDropDelivery.h"
#include "host/files/ZVMacNativeDrop.h"
#include "host/media/ZVInputFrameGeometry.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;

class Folder {
public:
    Folder() {
        std::string pattern = "/tmp/corvessa-drop-XXXXXX";
        path_ = ::mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
ino_t inodeOf(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_ino;
}
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(NativeDrop, ItemsArePlacedAsCopiesOrNotAtAll) {
    Folder folder;
    fs::create_directories(folder / "staged/sub");
    fs::create_directories(folder / "target");
    write(folder / "staged/a.txt", "new a");
    write(folder / "staged/b.txt", "new b");
    write(folder / "staged/sub/inner", "inner");
    fs::create_symlink("a.txt", folder / "staged/sub/link");

    EXPECT_EQ(ZVMacNativeDrop::placeItems({folder / "staged/a.txt", folder / "staged/sub"}, folder / "target"),
              ZVFileReason::none);
    EXPECT_EQ(namesIn(folder / "target"), (std::vector<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(read(folder / "target/sub/inner"), "inner");
    EXPECT_TRUE(fs::is_symlink(folder / "target/sub/link"));
    EXPECT_EQ(read(folder / "staged/a.txt"), "new a");  // the sources stay

    // An existing a.txt refuses the whole drop: it keeps its bytes and inode, b.txt is not placed.
    write(folder / "target/a.txt", "old a");
    const ino_t before = inodeOf(folder / "target/a.txt");
    EXPECT_EQ(ZVMacNativeDrop::placeItems({folder / "staged/a.txt", folder / "staged/b.txt"}, folder / "target"),
              ZVFileReason::alreadyExists);
    EXPECT_EQ(read(folder / "target/a.txt"), "old a");
    EXPECT_EQ(inodeOf(folder / "target/a.txt"), before);
    EXPECT_EQ(namesIn(folder / "target"), (std::vector<std::string>{"a.txt", "sub"}));

    fs::create_directories(folder / "other");
    write(folder / "other/b.txt", "other b");
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        std::string destination;
        ZVFileReason reason;
    };
    const std::vector<Case> refused = {
        {"two items of one name", {folder / "staged/b.txt", folder / "other/b.txt"}, folder / "target",
         ZVFileReason::protocol},
        {"a missing source", {folder / "staged/none"}, folder / "target", ZVFileReason::notFound},
        {"a missing destination", {folder / "staged/b.txt"}, folder / "gone", ZVFileReason::notFound},
        {"a file as destination", {folder / "staged/b.txt"}, folder / "staged/a.txt", ZVFileReason::notFound},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(ZVMacNativeDrop::placeItems(c.paths, c.destination), c.reason) << c.what;
        EXPECT_EQ(namesIn(folder / "target"), (std::vector<std::string>{"a.txt", "sub"})) << c.what;
    }
    // A FIFO is never opened: the placement fails and leaves nothing behind.
    ASSERT_EQ(::mkfifo((folder / "staged/pipe").c_str(), 0600), 0);
    EXPECT_NE(ZVMacNativeDrop::placeItems({folder / "staged/b.txt", folder / "staged/pipe"}, folder / "target"),
              ZVFileReason::none);
    EXPECT_EQ(namesIn(folder / "target"), (std::vector<std::string>{"a.txt", "sub"}));
}

TEST(NativeDrop, TheFolderIsChosenFromWhatLiesUnderThePoint) {
    struct Case {
        const char* what;
        ZVFinderHitSummary summary;
        std::optional<std::string> folder;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"an item's folder", {true, "/e", "/w", true}, "/e", "element-url"},
        {"another program's document", {false, "/e", std::nullopt, true}, "/e", "element-url"},
        {"a file manager window", {true, std::nullopt, "/w", true}, "/w", "window-document"},
        {"the desktop", {true, std::nullopt, std::nullopt, false}, "/home/u/Desktop", "desktop"},
        {"an unresolved window", {true, std::nullopt, std::nullopt, true}, std::nullopt, "finder-window-unresolved"},
        {"a plain window", {false, std::nullopt, std::nullopt, true}, std::nullopt, "not-finder"},
    };
    for (const auto& c : cases) {
        auto [folder, code] = chooseDropDirectory(c.summary, std::string("/home/u/Desktop"));
        EXPECT_EQ(folder, c.folder) << c.what;
        EXPECT_STREQ(dropResolutionText(code), c.text) << c.what;
    }
    EXPECT_STREQ(dropResolutionText(ZVDropResolution::noElement), "no-element");
}

TEST(NativeDrop, PicturePixelsAreNormalisedOverTheirExtent) {
    struct Case {
        int32_t x, y;
        double width, height;
        std::optional<std::pair<uint32_t, uint32_t>> expected;
    };
    const std::vector<Case> cases = {
        {0, 0, 1, 1, std::make_pair(0u, 0u)},
        {1919, 1079, 1920, 1080, std::make_pair(65535u, 65535u)},
        {0, 0, 1920, 1080, std::make_pair(0u, 0u)},
        {960, 540, 1920, 1080, std::make_pair(32785u, 32798u)},
        {1, 1, 3, 3.9, std::make_pair(32768u, 32768u)},
        {1920, 0, 1920, 1080, std::nullopt},
        {-1, 0, 1920, 1080, std::nullopt},
        {0, 0, 0, 1080, std::nullopt},
        {0, 0, 0.5, 1, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizedPixelPoint(c.x, c.y, c.width, c.height), c.expected) << c.x << "," << c.y;
}

class DropDelivery : public ::testing::Test {
public:
    DropDelivery() {
        fs::create_directories(folder / "home/Desktop");
        fs::create_directories(folder / "staged");
        write(folder / "staged/note.txt", "note");
    }
    ZVMacNativeDrop makeDrop(std::optional<ZVFinderHitSummary> summary) {
        return ZVMacNativeDrop(
            folder / "home/Desktop", [summary, this](double x, double y) {
                points.emplace_back(x, y);
                return summary;
            },
            [] { return ZVScreenRect{100, 50, 1000, 500}; });
    }
    Folder folder;
    std::vector<std::pair<double, double>> points;
};

TEST_F(DropDelivery, ThePointIsMappedThroughTheGeometryOrProportionally) {
    ZVFinderHitSummary desktop{true, std::nullopt, std::nullopt, false};
    // The encoder's mapping, built from what the X11 capture reports with each frame: the
    // display's rectangle in points and the frame pixels per point. A 1280 x 720 display fills a
    // 1920 x 1080 picture, or sits in a 1920 x 1200 one between bands of 60 pixels.
    auto mapping = [](ZVRect content, double scale, int64_t width, int64_t height, ZVRect display) {
        auto geometry = ZVInputFrameGeometry::fromFrameInfo(content, scale, width, height, display);
        EXPECT_TRUE(geometry);
        return [geometry](uint32_t x, uint32_t y) { return geometry->displayPoint(x, y); };
    };
    auto geometry = mapping({0, 0, 1280, 720}, 1.5, 1920, 1080, {0, 0, 1280, 720});
    auto banded = mapping({0, 40, 1280, 720}, 1.5, 1920, 1200, {100, 50, 1280, 720});
    struct Case {
        const char* what;
        int32_t x, y;
        ZVHostDropPicture picture;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"through the geometry", 1919, 1079, {1920, 1080, geometry},
         "{\"type\":\"file-session-drop\",\"accepted\":true,\"count\":1,\"x\":1919,\"y\":1079,\"mapped\":true,"
         "\"screenX\":1280,\"screenY\":720,\"target\":\"desktop\"}"},
        {"proportionally without an encoder", 320, 120, {640, 480, {}},
         "{\"type\":\"file-session-drop\",\"accepted\":true,\"count\":1,\"x\":320,\"y\":120,\"mapped\":false,"
         "\"screenX\":600,\"screenY\":175,\"target\":\"desktop\"}"},
        {"the middle of a banded picture", 960, 600, {1920, 1200, banded},
         "{\"type\":\"file-session-drop\",\"accepted\":true,\"count\":1,\"x\":960,\"y\":600,\"mapped\":true,"
         "\"screenX\":740,\"screenY\":410,\"target\":\"desktop\"}"},
        {"a band: the display's nearest edge", 0, 10, {1920, 1200, banded},
         "{\"type\":\"file-session-drop\",\"accepted\":true,\"count\":1,\"x\":0,\"y\":10,\"mapped\":true,"
         "\"screenX\":100,\"screenY\":50,\"target\":\"desktop\"}"},
        {"outside the picture", 1920, 0, {1920, 1080, geometry},
         "{\"type\":\"file-session-drop\",\"accepted\":false,\"count\":1,\"x\":1920,\"y\":0,\"mapped\":false,"
         "\"screenX\":-1,\"screenY\":-1,\"target\":\"\",\"reason\":\"cancelled\"}"},
        {"no size: only the origin", 0, 0, {0, 0, {}},
         "{\"type\":\"file-session-drop\",\"accepted\":true,\"count\":1,\"x\":0,\"y\":0,\"mapped\":false,"
         "\"screenX\":100,\"screenY\":50,\"target\":\"desktop\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder / "home/Desktop");
        fs::create_directories(folder / "home/Desktop");
        auto drop = makeDrop(desktop);
        // A previous drop's diagnostics are never reported for this one.
        drop.diagnostics = ZVMacNativeDropDiagnostics{"not-finder", std::make_pair(5.0, 5.0)};
        auto outcome = deliverHostDrop(c.x, c.y, {folder / "staged/note.txt"}, c.picture, drop);
        EXPECT_EQ(outcome.eventLine, c.line);
        EXPECT_EQ(fs::exists(folder / "home/Desktop/note.txt"), outcome.accepted());
    }
}

TEST_F(DropDelivery, WithoutAFolderNothingIsPlaced) {
    for (auto summary : {std::optional<ZVFinderHitSummary>{},
                         std::optional<ZVFinderHitSummary>{ZVFinderHitSummary{false, std::nullopt, std::nullopt, true}}}) {
        auto drop = makeDrop(summary);
        auto outcome = deliverHostDrop(10, 10, {folder / "staged/note.txt"}, {100, 100, {}}, drop);
        EXPECT_FALSE(outcome.accepted());
        EXPECT_NE(outcome.eventLine.find(summary ? "\"target\":\"not-finder\"" : "\"target\":\"no-element\""),
                  std::string::npos);
        EXPECT_TRUE(fs::is_empty(folder / "home/Desktop"));
    }
}

// Before the data, the folder under the point is asked whether it could take items of the drag's
// names: a refusal is told at once with its reason, and what only the placement can tell (no
// folder known yet) is left to it, without a line.
TEST_F(DropDelivery, TheCheckBeforeTheDataRefusesWhatTheFolderCannotTake) {
    const ZVFinderHitSummary desktop{true, std::nullopt, std::nullopt, false};
    const ZVFinderHitSummary plain{false, std::nullopt, std::nullopt, true};
    struct Case {
        const char* what;
        std::optional<ZVFinderHitSummary> summary;
        std::vector<std::string> names;
        int32_t x;
        ZVFileReason reason;
        const char* line;  // none: only the reason is compared
    };
    const std::vector<Case> cases = {
        {"new names", desktop, {"fresh.txt", "sub"}, 10, ZVFileReason::none, ""},
        {"a name taken", desktop, {"fresh.txt", "taken.txt"}, 10, ZVFileReason::alreadyExists,
         "{\"type\":\"file-session-drop\",\"accepted\":false,\"count\":2,\"x\":10,\"y\":10,\"mapped\":false,"
         "\"screenX\":200,\"screenY\":100,\"target\":\"desktop\",\"reason\":\"alreadyExists\"}"},
        {"a folder of a taken name", desktop, {"taken"}, 10, ZVFileReason::alreadyExists, nullptr},
        {"no folder known there yet", plain, {"taken.txt"}, 10, ZVFileReason::none, ""},
        {"nothing there", std::nullopt, {"taken.txt"}, 10, ZVFileReason::none, ""},
        {"outside the picture", desktop, {"taken.txt"}, 100, ZVFileReason::none, ""},
    };
    fs::create_directories(folder / "home/Desktop/taken");
    write(folder / "home/Desktop/taken.txt", "old");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto drop = makeDrop(c.summary);
        auto outcome = checkHostDrop(c.x, 10, c.names, {100, 100, {}}, drop);
        EXPECT_EQ(outcome.reason, c.reason);
        if (c.line) {
            EXPECT_EQ(outcome.eventLine, c.line);
        }
        EXPECT_EQ(namesIn(folder / "home/Desktop"), (std::vector<std::string>{"taken", "taken.txt"}));
        EXPECT_EQ(read(folder / "home/Desktop/taken.txt"), "old");
    }
}

// The desktop's folder is the one the user's folders name (wherever that is); a fresh home has
// none yet, and it is made as the desktop's tools make it.
TEST_F(DropDelivery, ADropOntoTheBareDesktopGoesToTheDesktopFolderMadeWhenMissing) {
    struct Case {
        const char* what;
        std::optional<std::string> desktop;  // below the temporary folder
        bool existing;
        const char* inTheWay;  // a plain file made at this place first
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"an existing folder elsewhere", "home/Work desk", true, nullptr, true},
        {"a missing folder", "home/Desktop", false, nullptr, true},
        {"missing with a missing parent", "home/Spaces/Desk", false, nullptr, true},
        {"a file where the folder should be", "home/Taken", false, "home/Taken", false},
        {"a file above it", "home/Flat/Desk", false, "home/Flat", false},
        {"no desktop folder known", std::nullopt, false, nullptr, false},
    };
    // The usual mask, as a desktop session sets it; the test's own is put back after.
    mode_t mask = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder / "home");
        fs::create_directories(folder / "home");
        if (c.existing) fs::create_directories(folder / *c.desktop);
        if (c.inTheWay) write(folder / c.inTheWay, "not a folder");
        std::optional<std::string> desktop;
        if (c.desktop) desktop = folder / *c.desktop;
        const ZVFinderHitSummary bare{true, std::nullopt, std::nullopt, false};
        ZVMacNativeDrop drop(
            desktop, [bare](double, double) { return bare; }, [] { return ZVScreenRect{0, 0, 100, 100}; });
        auto outcome = deliverHostDrop(10, 10, {folder / "staged/note.txt"}, {100, 100, {}}, drop);
        EXPECT_EQ(outcome.accepted(), c.accepted);
        EXPECT_NE(outcome.eventLine.find("\"target\":\"desktop\""), std::string::npos) << outcome.eventLine;
        if (!c.accepted) continue;
        EXPECT_EQ(read(*desktop + "/note.txt"), "note");
        struct stat status {};
        ASSERT_EQ(::stat(desktop->c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755u);
    }
    ::umask(mask);
}

}  // namespace
}  // namespace corvessa
