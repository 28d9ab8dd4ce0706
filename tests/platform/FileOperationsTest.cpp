// The file operations behind the peer's browsing: listing with lstat and stat, capacity, folder
// creation, and the move, copy and remove that never overwrite and never follow a link, on real
// files in a temporary folder (and /dev/shm for a second file system).
#include "platform/FileSystem.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvessa::platform {
namespace {

namespace fs = std::filesystem;

// macOS numbers, as the operations report them.
constexpr int kNoEntry = 2, kExists = 17, kNotDirectory = 20, kInvalid = 22;

class Folder {
public:
    explicit Folder(const fs::path& base = "/tmp") {
        std::string pattern = (base / "corvessa-ops-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = fs::canonical(pattern);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}
// Every entry below a folder, relative, sorted; links shown with their targets.
std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = fs::relative(it->path(), folder).string();
        if (it->is_symlink()) name += " -> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) name += "/";
        else name += " = " + read(it->path());
        entries.push_back(name);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(FileOperations, ListingReadsEachEntryAndFollowsLinksOnlyForTheFolderFlag) {
    Folder folder;
    fs::create_directory(folder / "sub");
    write(folder / "file", "12345");
    fs::create_directory_symlink(folder / "sub", folder / "to-sub");
    fs::create_symlink(folder / "missing", folder / "dangling");
    write(folder / ".hidden", "x");
    struct timespec times[2] = {{0, UTIME_OMIT}, {978307200, 500}};  // 2001-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "file").c_str(), times, 0), 0);

    std::vector<FolderItem> items;
    ASSERT_EQ(listFolder(folder.path(), [](std::string_view name) { return name.front() != '.'; }, items), 0);
    std::map<std::string, FolderItem> byName;
    for (auto& item : items) byName[item.name] = item;
    ASSERT_EQ(byName.size(), 4u);

    struct Case {
        std::string name;
        bool directory, link;
    } cases[] = {{"sub", true, false}, {"file", false, false}, {"to-sub", true, true}, {"dangling", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(byName[c.name].directory, c.directory);
        EXPECT_EQ(byName[c.name].symbolicLink, c.link);
    }
    EXPECT_EQ(byName["file"].size, 5);
    EXPECT_EQ(byName["file"].modifiedSeconds, 978307200);
    EXPECT_EQ(byName["file"].modifiedNanoseconds, 500);
    // A link's size is its own (the length of its target text), not the target's.
    EXPECT_EQ(byName["to-sub"].size, int64_t((folder / "sub").string().size()));
}

TEST(FileOperations, ListingAndResolvingReportTheSystemErrorInTheWireNumbering) {
    Folder folder;
    write(folder / "file", "x");
    std::vector<FolderItem> items;
    EXPECT_EQ(listFolder(folder / "missing", {}, items), kNoEntry);
    EXPECT_EQ(listFolder(folder / "file", {}, items), kNotDirectory);
    std::string resolved;
    EXPECT_EQ(resolveExistingPath(folder / "missing", resolved), kNoEntry);
    fs::create_symlink(folder / "loop", folder / "loop");
    EXPECT_EQ(resolveExistingPath(folder / "loop", resolved), 62);  // ELOOP on macOS
}

TEST(FileOperations, CapacityOfAnExistingVolumeOnly) {
    Folder folder;
    auto capacity = volumeCapacity(folder.path());
    ASSERT_TRUE(capacity);
    EXPECT_GT(capacity->totalBytes, 0u);
    EXPECT_LE(capacity->freeBytes, capacity->totalBytes);
    EXPECT_FALSE(volumeCapacity(folder / "missing"));
}

TEST(FileOperations, FolderCreationSingleAndWithParents) {
    Folder folder;
    write(folder / "file", "x");
    EXPECT_EQ(makeFolder(folder / "a/b"), kNoEntry);
    EXPECT_EQ(makeFolders(folder / "a/b/c"), 0);
    EXPECT_TRUE(fs::is_directory(folder / "a/b/c"));
    EXPECT_EQ(makeFolders(folder / "a/b/c"), 0);  // an existing folder is what was asked for
    EXPECT_EQ(makeFolder(folder / "a"), kExists);
    EXPECT_EQ(makeFolders(folder / "file"), kExists);
    EXPECT_EQ(makeFolders(folder / "file/below"), kExists);
}

// A destination that exists keeps its bytes and its inode, whatever is moved or copied onto it.
TEST(FileOperations, MovesAndCopiesNeverReplaceAnExistingDestination) {
    Folder folder;
    write(folder / "source-file", "new");
    fs::create_directory(folder / "source-folder");
    write(folder / "source-folder/inner", "new");
    write(folder / "target-file", "old");
    fs::create_directory(folder / "target-folder");
    write(folder / "target-folder/kept", "old");
    fs::create_directory(folder / "empty-folder");

    struct Case {
        const char* name;
        int (*operation)(const std::string&, const std::string&);
        const char* from;
        const char* to;
    } cases[] = {
        {"move file onto file", moveItemNoReplace, "source-file", "target-file"},
        {"move folder onto an empty folder", moveItemNoReplace, "source-folder", "empty-folder"},
        {"move file onto folder", moveItemNoReplace, "source-file", "target-folder"},
        {"copy file onto file", copyItemNoReplace, "source-file", "target-file"},
        {"copy folder onto folder: never merged", copyItemNoReplace, "source-folder", "target-folder"},
        {"copy folder onto an empty folder", copyItemNoReplace, "source-folder", "empty-folder"},
    };
    auto before = tree(folder.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ino_t inode = inodeOf(folder / c.to);
        EXPECT_EQ(c.operation(folder / c.from, folder / c.to), kExists);
        EXPECT_EQ(inodeOf(folder / c.to), inode);
        EXPECT_EQ(tree(folder.path()), before);
    }
}

TEST(FileOperations, CopyKeepsLinksAsLinksAndTheTreeWhole) {
    Folder folder;
    fs::create_directories(folder / "source/deep/er");
    write(folder / "source/deep/er/file", std::string(3 << 20, 'z'));
    write(folder / "source/top", "top");
    fs::create_symlink("/etc/passwd", folder / "source/absolute-link");
    fs::create_symlink("deep", folder / "source/relative-link");
    ::chmod((folder / "source/top").c_str(), 0640);

    ASSERT_EQ(copyItemNoReplace(folder / "source", folder / "copy"), 0);
    EXPECT_EQ(tree(folder / "copy"), tree(folder / "source"));
    EXPECT_TRUE(fs::is_symlink(folder / "copy/absolute-link"));
    EXPECT_EQ(fs::status(folder / "copy/top").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A top-level link is copied as a link too.
    ASSERT_EQ(copyItemNoReplace(folder / "source/relative-link", folder / "link-copy"), 0);
    EXPECT_EQ(fs::read_symlink(folder / "link-copy"), "deep");
}

TEST(FileOperations, SpecialFilesFailTheCopyWithoutBeingOpenedAndLeaveNothingBehind) {
    Folder folder;
    fs::create_directory(folder / "source");
    write(folder / "source/a-file", "data");
    ASSERT_EQ(::mkfifo((folder / "source/pipe").c_str(), 0600), 0);
    // Opening the FIFO for reading would wait for a writer forever: the copy must not hang.
    EXPECT_EQ(copyItemNoReplace(folder / "source/pipe", folder / "pipe-copy"), kInvalid);
    EXPECT_EQ(copyItemNoReplace(folder / "source", folder / "copy"), kInvalid);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "copy")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "pipe-copy")));
}

TEST(FileOperations, AFolderIsNeverCopiedIntoItself) {
    Folder folder;
    fs::create_directories(folder / "a/b");
    EXPECT_EQ(copyItemNoReplace(folder / "a", folder / "a/b/a"), kInvalid);
    EXPECT_EQ(copyItemNoReplace(folder / "a", folder / "a/a"), kInvalid);
    EXPECT_EQ(tree(folder / "a"), std::vector<std::string>{"b/"});
}

// /dev/shm and the temporary folder lie on different file systems here, so the move takes the
// copy-then-remove road.
TEST(FileOperations, MoveAcrossFileSystemsCopiesThenRemovesTheSource) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    Folder memory("/dev/shm");
    Folder disk;
    struct stat a {}, b {};
    ::stat(memory.path().c_str(), &a);
    ::stat(disk.path().c_str(), &b);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "both folders are on one file system";

    fs::create_directories(memory / "tree/sub");
    write(memory / "tree/sub/file", "moved");
    fs::create_symlink("sub", memory / "tree/link");
    auto expected = tree(memory / "tree");
    ASSERT_EQ(moveItemNoReplace(memory / "tree", disk / "tree"), 0);
    EXPECT_EQ(tree(disk / "tree"), expected);
    EXPECT_FALSE(fs::exists(fs::symlink_status(memory / "tree")));

    // A copy that cannot finish leaves the source whole and nothing at the destination.
    fs::create_directory(disk / "with-pipe");
    write(disk / "with-pipe/file", "stays");
    ASSERT_EQ(::mkfifo((disk / "with-pipe/pipe").c_str(), 0600), 0);
    EXPECT_EQ(moveItemNoReplace(disk / "with-pipe", memory / "with-pipe"), kInvalid);
    EXPECT_EQ(read(disk / "with-pipe/file"), "stays");
    EXPECT_FALSE(fs::exists(fs::symlink_status(memory / "with-pipe")));
}

TEST(FileOperations, RemoveTakesLinksAwayWithoutFollowingThem) {
    Folder folder;
    fs::create_directory(folder / "target");
    write(folder / "target/precious", "keep");
    fs::create_directories(folder / "tree/sub");
    write(folder / "tree/sub/file", "x");
    fs::create_directory_symlink(folder / "target", folder / "tree/link-to-target");
    fs::create_directory_symlink(folder / "target", folder / "top-link");

    EXPECT_EQ(removeItem(folder / "top-link"), 0);
    EXPECT_EQ(removeItem(folder / "tree"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "tree")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "top-link")));
    EXPECT_EQ(read(folder / "target/precious"), "keep");
    EXPECT_EQ(removeItem(folder / "tree"), kNoEntry);
}

}  // namespace
}  // namespace corvessa::platform
