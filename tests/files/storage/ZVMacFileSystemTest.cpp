// The local file system as the file services browse it, on real folders: roots, pages, canonical
// paths, and the shared file records' rules (reasons, error numbers, Windows times).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "StorageTestSupport.h"
#include "files/storage/ZVFileReason.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVSystemError.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;
using testing::writeFile;

class MacFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(folder_ / "home");
        fs::create_directory(folder_ / "volumes");
    }
    ZVMacFileSystem fileSystem(const std::string& root = "/") const {
        return ZVMacFileSystem((folder_ / "home").string(), root, (folder_ / "volumes").string());
    }
    std::string path(const std::string& relative) const { return (folder_ / relative).string(); }

    TemporaryFolder folder_;
};

std::vector<std::string> namesOf(const ZVMacFilePage& page) {
    std::vector<std::string> names;
    for (const auto& entry : page.entries) names.push_back(entry.name);
    return names;
}

TEST_F(MacFileSystemTest, RootsListHomeStandardFoldersTheWholeDiskAndVolumesInThatOrder) {
    for (const char* name : {"Desktop", "Downloads", "Movies"}) fs::create_directory(folder_ / "home" / name);
    fs::create_directory_symlink("/", folder_ / "volumes/Macintosh HD");
    fs::create_directory(folder_ / "volumes/Backup");
    fs::create_directory(folder_ / "volumes/.hidden-volume");

    auto roots = fileSystem().roots();
    struct Expected {
        std::string name, path;
        uint32_t driveType;
    };
    std::vector<Expected> expected = {
        {"Home", path("home"), 3},
        {"Desktop", path("home/Desktop"), 3},
        {"Downloads", path("home/Downloads"), 3},
        {"Videos", path("home/Movies"), 3},
        {"Filesystem /", "/", 3},
        {".hidden-volume", path("volumes/.hidden-volume"), 2},  // a plain listing skips nothing
        {"Backup", path("volumes/Backup"), 2},
        {"Macintosh HD", path("volumes/Macintosh HD"), 2},  // links are not resolved
    };
    ASSERT_EQ(roots.size(), expected.size());
    for (size_t i = 0; i < roots.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(roots[i].name, expected[i].name);
        EXPECT_EQ(roots[i].path, expected[i].path);
        EXPECT_EQ(roots[i].driveType, expected[i].driveType);
        EXPECT_TRUE(roots[i].ready);
        EXPECT_GT(roots[i].totalBytes, 0u);
        EXPECT_EQ(roots[i].rootStyle, ZVFileRootStyle::posix);
    }
}

TEST_F(MacFileSystemTest, AMissingHomeIsStillListedButNotReadyAndMissingFoldersAreLeftOut) {
    ZVMacFileSystem missing(path("nobody"), "/", path("no-volumes"));
    auto roots = missing.roots();
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0].name, "Home");
    EXPECT_FALSE(roots[0].ready);
    EXPECT_EQ(roots[0].totalBytes, 0u);
    EXPECT_EQ(roots[1].name, "Filesystem /");
}

TEST_F(MacFileSystemTest, InvalidPageRequestsAnswerEinvalWithTheRequestPathUnchanged) {
    fs::create_directory(folder_ / "inside");
    fs::create_directory(folder_ / "outside");
    fs::create_directory_symlink(folder_ / "outside", folder_ / "inside/escape");
    auto confined = fileSystem(path("inside"));
    struct Case {
        std::string name, path;
        int64_t page, size;
    } cases[] = {
        {"page size 0", path("inside"), 0, 0},
        {"page size 4097", path("inside"), 0, 4097},
        {"negative page", path("inside"), -1, 10},
        {"relative path", "inside", 0, 10},
        {"control byte", path("inside") + "/\x01", 0, 10},
        {"outside the root", path("outside"), 0, 10},
        {"a link out of the root", path("inside/escape"), 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = confined.listPage(c.path, c.page, c.size);
        EXPECT_EQ(page.error, 22);
        EXPECT_EQ(page.path, c.path);
        EXPECT_TRUE(page.entries.empty());
        EXPECT_FALSE(page.hasMore);
    }
}

TEST_F(MacFileSystemTest, PagesCutTheSortedFolder) {
    fs::create_directory(folder_ / "big");
    for (int i = 0; i < 2500; ++i) writeFile(folder_ / "big" / ("item" + std::to_string(10000 + i)), "");
    struct Case {
        int64_t page;
        size_t entries;
        bool hasMore;
    } cases[] = {{0, 1024, true}, {1, 1024, true}, {2, 452, false}, {3, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        auto page = fileSystem().listPage(path("big"), c.page, 1024);
        EXPECT_EQ(page.error, 0);
        EXPECT_EQ(page.pageIndex, c.page);
        EXPECT_EQ(page.entries.size(), c.entries);
        EXPECT_EQ(page.hasMore, c.hasMore);
        if (!page.entries.empty()) {
            EXPECT_EQ(page.entries[0].name, "item" + std::to_string(10000 + c.page * 1024));
        }
    }
}

TEST_F(MacFileSystemTest, FoldersComeFirstCaseIsIgnoredAndHiddenNamesNeverShow) {
    fs::create_directory(folder_ / "mixed");
    for (const char* name : {"beta.txt", "Alpha.txt", "gamma.txt", ".profile", "..dots"}) {
        writeFile(folder_ / "mixed" / name, "x");
    }
    for (const char* name : {"zoo", "Attic", ".git"}) fs::create_directory(folder_ / "mixed" / name);
    fs::create_directory_symlink(folder_ / "mixed/zoo", folder_ / "mixed/Link-to-zoo");
    fs::create_symlink(folder_ / "mixed/none", folder_ / "mixed/dangling");

    auto page = fileSystem().listPage(path("mixed"), 0, 4096);
    ASSERT_EQ(page.error, 0);
    EXPECT_EQ(page.path, path("mixed"));
    EXPECT_EQ(namesOf(page), (std::vector<std::string>{"Attic", "Link-to-zoo", "zoo", "Alpha.txt", "beta.txt",
                                                       "dangling", "gamma.txt"}));
    EXPECT_TRUE(page.entries[1].directory);
    EXPECT_TRUE(page.entries[1].symbolicLink);
    EXPECT_FALSE(page.entries[5].directory);
    EXPECT_TRUE(page.entries[5].symbolicLink);
    EXPECT_EQ(page.entries[3].path, path("mixed/Alpha.txt"));
}

TEST_F(MacFileSystemTest, EntryTimesAreWindowsFileTimes) {
    writeFile(folder_ / "dated", "12345");
    struct timespec times[2] = {{0, UTIME_OMIT}, {978307200, 123456789}};  // 2001-01-01T00:00:00.123456789Z
    ASSERT_EQ(::utimensat(AT_FDCWD, path("dated").c_str(), times, 0), 0);
    auto page = fileSystem().listPage(folder_.path().string(), 0, 100);
    ASSERT_FALSE(page.entries.empty());
    const auto& entry = page.entries.back();
    EXPECT_EQ(entry.name, "dated");
    EXPECT_EQ(entry.size, 5u);
    EXPECT_EQ(entry.modifiedTime, 126'227'808'001'234'567u);

    struct Case {
        int64_t seconds, nanoseconds;
        uint64_t expected;
    } cases[] = {
        {0, 0, 116'444'736'000'000'000u},
        {-11'644'473'600, 0, 0},          // 1601-01-01 itself: not above 0
        {-11'644'473'600, 100, 1},
        {-20'000'000'000, 0, 0},          // before 1601
        {INT64_MAX, 0, 0},
        {INT64_MIN, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(windowsFileTime(c.seconds, c.nanoseconds), c.expected) << c.seconds;
}

TEST_F(MacFileSystemTest, AMissingFolderReportsThatItIsGone) {
    auto page = fileSystem().listPage(path("gone"), 0, 10);
    EXPECT_EQ(page.error, 2);
    EXPECT_EQ(page.path, path("gone"));
}

TEST_F(MacFileSystemTest, CanonicalForms) {
    fs::create_directories(folder_ / "real/sub");
    fs::create_directory_symlink(folder_ / "real", folder_ / "a");
    fs::create_directory_symlink(folder_ / "real/sub", folder_ / "real/link");
    auto files = fileSystem();

    EXPECT_EQ(files.canonicalTargetPath(path("a/link")), path("real/link"));  // the last link is kept
    EXPECT_EQ(files.canonicalExistingPath(path("a/link")), path("real/sub"));
    EXPECT_EQ(files.canonicalExistingPath(path("a/./link/../link")), path("real/sub"));
    EXPECT_EQ(files.canonicalTargetPath("/"), "/");
    EXPECT_EQ(files.canonicalTargetPath(path("a/missing/new")), path("real/missing/new"));
    EXPECT_EQ(files.canonicalPathThroughExistingAncestor(path("a/b/c")), path("real/b/c"));
    // A leaf in an existing folder: absent, a file, a link (resolved), below a file.
    writeFile(folder_ / "real/file.txt", "x");
    fs::create_directory_symlink(folder_ / "real/sub", folder_ / "real/leaf-link");
    EXPECT_EQ(files.canonicalPathThroughExistingAncestor(path("a/new.txt")), path("real/new.txt"));
    EXPECT_EQ(files.canonicalPathThroughExistingAncestor(path("a/file.txt")), path("real/file.txt"));
    EXPECT_EQ(files.canonicalPathThroughExistingAncestor(path("a/leaf-link")), path("real/sub"));
    EXPECT_EQ(files.canonicalPathThroughExistingAncestor(path("a/file.txt/below")), path("real/file.txt/below"));
    EXPECT_EQ(files.canonicalExistingPath(path("a/missing")), std::nullopt);
    for (const char* invalid : {"relative", "", "/with\ncontrol"}) {
        EXPECT_EQ(files.canonicalExistingPath(invalid), std::nullopt);
        EXPECT_EQ(files.canonicalTargetPath(invalid), std::nullopt);
    }
    auto confined = fileSystem(path("real"));
    EXPECT_EQ(confined.canonicalTargetPath(path("real")), path("real"));
    EXPECT_EQ(confined.canonicalTargetPath(path("a/x")), path("real/x"));
    EXPECT_EQ(confined.canonicalTargetPath(path("elsewhere/x")), std::nullopt);
    EXPECT_EQ(confined.canonicalTargetPath(path("real/../elsewhere")), std::nullopt);
}

TEST(FileRecords, ErrorNumbersBecomeReasons) {
    struct Case {
        int32_t error;
        ZVFileReason reading, writing;
    } cases[] = {
        {0, ZVFileReason::none, ZVFileReason::none},
        {1, ZVFileReason::accessDenied, ZVFileReason::notWritable},
        {13, ZVFileReason::accessDenied, ZVFileReason::notWritable},
        {2, ZVFileReason::notFound, ZVFileReason::notFound},
        {20, ZVFileReason::notFound, ZVFileReason::notFound},
        {12, ZVFileReason::busy, ZVFileReason::busy},
        {35, ZVFileReason::busy, ZVFileReason::busy},
        {16, ZVFileReason::inUse, ZVFileReason::inUse},
        {26, ZVFileReason::inUse, ZVFileReason::inUse},
        {17, ZVFileReason::alreadyExists, ZVFileReason::alreadyExists},
        {66, ZVFileReason::alreadyExists, ZVFileReason::alreadyExists},
        {28, ZVFileReason::diskFull, ZVFileReason::diskFull},
        {69, ZVFileReason::diskFull, ZVFileReason::diskFull},
        {30, ZVFileReason::notWritable, ZVFileReason::notWritable},
        {89, ZVFileReason::cancelled, ZVFileReason::cancelled},
        {60, ZVFileReason::unspecified, ZVFileReason::unspecified},
        {22, ZVFileReason::unspecified, ZVFileReason::unspecified},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileReasonForErrno(c.error, false), c.reading) << c.error;
        EXPECT_EQ(fileReasonForErrno(c.error, true), c.writing) << c.error;
    }
    EXPECT_EQ(fileReasonFromRaw(13), ZVFileReason::sourceChanged);
    EXPECT_EQ(fileReasonFromRaw(14), std::nullopt);
}

TEST(FileRecords, SystemErrorsBecomePosixNumbers) {
    using Domain = ZVSystemError::Domain;
    auto underlying = [](Domain domain, int64_t code) { return std::make_shared<const ZVSystemError>(ZVSystemError{domain, code, nullptr}); };
    struct Case {
        const char* name;
        ZVSystemError error;
        int32_t expected;
    } cases[] = {
        {"posix", {Domain::posix, 62, nullptr}, 62},
        {"cocoa file exists", {Domain::cocoa, 516, nullptr}, 17},
        {"cocoa over posix 28", {Domain::cocoa, 640, underlying(Domain::posix, 28)}, 28},
        {"cocoa over posix 0 uses the table", {Domain::cocoa, 4, underlying(Domain::posix, 0)}, 2},
        {"cocoa no such file", {Domain::cocoa, 260, nullptr}, 2},
        {"cocoa locking", {Domain::cocoa, 255, nullptr}, 16},
        {"cocoa no permission", {Domain::cocoa, 513, nullptr}, 13},
        {"cocoa invalid name", {Domain::cocoa, 258, nullptr}, 22},
        {"cocoa out of space", {Domain::cocoa, 640, nullptr}, 28},
        {"cocoa read-only", {Domain::cocoa, 642, nullptr}, 30},
        {"cocoa cancelled", {Domain::cocoa, 3072, nullptr}, 89},
        {"cocoa unsupported", {Domain::cocoa, 3328, nullptr}, 45},
        {"cocoa other", {Domain::cocoa, 1, nullptr}, 5},
        {"other domain", {Domain::other, 17, nullptr}, 5},
        {"other over posix", {Domain::other, 1, underlying(Domain::posix, 13)}, 13},
        {"posix beyond 32 bits", {Domain::posix, int64_t(1) << 40, nullptr}, 5},
    };
    for (const auto& c : cases) EXPECT_EQ(posixErrorCode(c.error), c.expected) << c.name;
}

}  // namespace
}  // namespace corvessa
