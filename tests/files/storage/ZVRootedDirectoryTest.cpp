#include "files/storage/ZVRootedDirectory.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "StorageTestSupport.h"
#include "files/storage/ZVRootedApproval.h"
#include "files/storage/ZVRootedLease.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using testing::identityOf;
using testing::permissionsOf;
using testing::posixErrorOf;
using testing::readFile;
using testing::TemporaryFolder;
using testing::treeOf;
using testing::writeFile;

constexpr int kEINVAL = 22, kENOENT = 2, kEEXIST = 17, kESTALE = 70, kELOOP = 62, kEFBIG = 27, kENOTEMPTY = 66;

TEST(ZVRootedErrorCodes, LeaveInTheMacNumbering) {
    EXPECT_EQ(ZVPosixCode::stale, 70);
    EXPECT_EQ(ZVPosixCode::loop, 62);
    EXPECT_EQ(ZVPosixCode::notEmpty, 66);
    EXPECT_EQ(ZVPosixCode::badMessage, 94);
    EXPECT_EQ(ZVPosixCode::cancelled, 89);
    EXPECT_EQ(posixErrorFromErrno(ESTALE).code(), 70);
    EXPECT_EQ(posixErrorFromErrno(ENOTEMPTY).code(), 66);
    EXPECT_EQ(posixErrorFromErrno(0).code(), 5);  // no known code
}

TEST(ZVRootedIdentityTest, StoredIdentitiesKeepEveryValueAndRefuseOthers) {
    using platform::PropertyList;
    const ZVRootedIdentity identities[] = {
        {-1, uint64_t(1) << 63, ZVRootedIdentity::directoryKind},
        {INT32_MIN, UINT64_MAX, ZVRootedIdentity::fileKind},
        {INT32_MAX, 2, ZVRootedIdentity::fileKind},
    };
    for (const auto& identity : identities) {
        ZVRootedApproval approval{"a/b", identity};
        auto decoded = ZVRootedApproval::fromPropertyList(
            PropertyList::decodeBinary(approval.toPropertyList().encodeBinary()));
        EXPECT_EQ(decoded, approval) << identity.device << " " << identity.inode;
    }
    ZVRootedApproval free{"c", std::nullopt};
    EXPECT_EQ(ZVRootedApproval::fromPropertyList(PropertyList::decodeBinary(free.toPropertyList().encodeBinary())), free);

    // The stored dictionary with one member replaced, or left out when value is none.
    auto with = [](const char* key, std::optional<PropertyList> value) {
        PropertyList dictionary = ZVRootedIdentity{1, 2, ZVRootedIdentity::fileKind}.toPropertyList();
        if (value) dictionary.set(key, std::move(*value));
        else dictionary.asDictionary().erase(key);
        return dictionary;
    };
    const PropertyList refused[] = {
        with("device", std::nullopt),
        with("inode", std::nullopt),
        with("kind", std::nullopt),
        with("device", PropertyList::integer(int64_t(INT32_MAX) + 1)),
        with("device", PropertyList::integer(int64_t(INT32_MIN) - 1)),
        with("kind", PropertyList::integer(65536)),
        with("inode", PropertyList::string("2")),
    };
    for (const auto& value : refused) EXPECT_THROW(ZVRootedIdentity::fromPropertyList(value), platform::PropertyListError);
}

class ZVRootedDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp_ / "root/a/b");
        fs::create_directories(temp_ / "outside");
        writeFile(temp_ / "outside/secret", "secret");
        writeFile(temp_ / "root/a/b/file", "content");
    }
    ZVRootedDirectory::Pointer open(const std::string& relative = "root") {
        return ZVRootedDirectory::openAbsolutePath((temp_ / relative).string(), false);
    }

    TemporaryFolder temp_;
};

TEST_F(ZVRootedDirectoryTest, NamesThatWouldLeaveTheRootAreRefusedAndNothingOutsideChanges) {
    fs::create_symlink(temp_ / "outside", temp_ / "root/link");
    fs::create_symlink(temp_ / "outside", temp_ / "root/a/link");
    fs::create_symlink(temp_ / "outside", temp_ / "root/a/b/link");
    fs::create_symlink(temp_ / "outside/secret", temp_ / "root/a/b/filelink");
    const std::string longName(256, 'n');
    const auto outsideBefore = treeOf(temp_ / "outside");
    const auto rootBefore = treeOf(temp_ / "root");

    struct Case {
        const char* what;
        std::function<void(const ZVRootedDirectory::Pointer&)> action;
        int error;
    } cases[] = {
        {"parent component", [](auto& root) { root->openChild("..", true); }, kEINVAL},
        {"dot component", [](auto& root) { root->makeDirectory("."); }, kEINVAL},
        {"parent inside a path", [](auto& root) { root->openParentOf("a/../../outside/new"); }, kEINVAL},
        {"parent as a file name", [](auto& root) { root->createFile("../outside/new", testing::bytesOf("x")); }, kEINVAL},
        {"absolute where relative", [&](auto& root) { root->openParentOf((temp_ / "outside/new").string()); }, kEINVAL},
        {"absolute file name", [&](auto& root) { root->createFile((temp_ / "outside/new").string(), {}); }, kEINVAL},
        {"empty component", [](auto& root) { root->openParentOf("a//new"); }, kEINVAL},
        {"trailing slash", [](auto& root) { root->openParentOf("a/"); }, kEINVAL},
        {"zero byte", [](auto& root) { root->makeDirectory(std::string("new\0x", 5)); }, kEINVAL},
        {"256-byte component", [&](auto& root) { root->makeDirectory(longName); }, kEINVAL},
        {"link at depth 1", [](auto& root) { root->openChild("link", true); }, kELOOP},
        {"link at depth 2", [](auto& root) {
             auto [parent, leaf] = root->openParentOf("a/link/new");
             parent->createFile(leaf, testing::bytesOf("x"));
         }, kELOOP},
        {"link at depth 3", [](auto& root) { root->openParentOf("a/b/link/new"); }, kELOOP},
        {"link as the file read", [](auto& root) { root->openParentOf("a/b").first->openChild("b", false)->readFile("filelink", 100, false); }, kELOOP},
        {"link as the file created", [](auto& root) { root->openChild("a", false)->openChild("b", false)->createFile("filelink", testing::bytesOf("x")); }, kEEXIST},
        {"link as an entry", [](auto& root) { root->identityAtRelativePath("a/b/link"); }, kELOOP},
    };
    for (const auto& c : cases) {
        auto root = open();
        EXPECT_EQ(posixErrorOf([&] { c.action(root); }), c.error) << c.what;
    }
    EXPECT_EQ(treeOf(temp_ / "outside"), outsideBefore);
    EXPECT_EQ(treeOf(temp_ / "root"), rootBefore);
    EXPECT_EQ(readFile(temp_ / "outside/secret"), "secret");

    const std::string longest(255, 'n');
    EXPECT_NO_THROW(open()->makeDirectory(longest));
}

TEST_F(ZVRootedDirectoryTest, AbsolutePathsAreOpenedAsGivenOneComponentAtATime) {
    fs::create_symlink(temp_ / "outside", temp_ / "root/a/link");
    const std::string base = temp_.path().string();
    struct Case {
        std::string path;
        std::optional<int> error;
    } cases[] = {
        {"/", std::nullopt},
        {base + "/root/a", std::nullopt},
        {base + "/root/a/", kEINVAL},
        {base + "/root//a", kEINVAL},
        {base + "/root/./a", kEINVAL},
        {base + "/root/a/../a", kEINVAL},
        {"relative/path", kEINVAL},
        {"", kEINVAL},
        {base + "/root/" + std::string(256, 'x'), kEINVAL},
        {base + "/root/a/link", kELOOP},
        {base + "/root/a/b/file", kENOENT},  // a file where a folder is expected
        {base + "/root/missing", kENOENT},
    };
    for (const auto& c : cases) {
        ZVRootedDirectory::Pointer folder;
        EXPECT_EQ(posixErrorOf([&] { folder = ZVRootedDirectory::openAbsolutePath(c.path, false); }), c.error) << c.path;
        if (!c.error) {
            EXPECT_EQ(folder->path(), c.path);
        }
    }
    // Nothing is rewritten or made under another prefix.
    auto tmp = ZVRootedDirectory::openAbsolutePath("/tmp", false);
    EXPECT_EQ(tmp->path(), "/tmp");
    EXPECT_EQ(tmp->identity(), identityOf("/tmp"));
}

TEST_F(ZVRootedDirectoryTest, CreatingAPathMakesPrivateFoldersAndKeepsExistingOnes) {
    const auto existing = identityOf(temp_ / "root/a");
    auto folder = ZVRootedDirectory::openAbsolutePath((temp_ / "root/a/new/deeper").string(), true);
    EXPECT_EQ(folder->path(), (temp_ / "root/a/new/deeper").string());
    EXPECT_EQ(identityOf(temp_ / "root/a"), existing);
    EXPECT_EQ(permissionsOf(temp_ / "root/a/new"), 0700u);
    EXPECT_EQ(permissionsOf(temp_ / "root/a/new/deeper"), 0700u);

    auto ancestry = folder->ancestry();
    const std::string path = folder->path();
    ASSERT_EQ(ancestry.size(), size_t(std::count(path.begin(), path.end(), '/')) + 1);
    EXPECT_EQ(ancestry.front(), identityOf("/"));
    EXPECT_EQ(ancestry.back(), identityOf(temp_ / "root/a/new/deeper"));
}

TEST_F(ZVRootedDirectoryTest, AMovedOrReplacedAncestorStopsEveryChangeBelowIt) {
    struct Case {
        const char* what;
        std::function<void(const ZVRootedDirectory::Pointer&)> action;
    } cases[] = {
        {"createFile", [](auto& b) { b->createFile("new", testing::bytesOf("x")); }},
        {"openFile with create", [](auto& b) { b->openFile("new", true, false); }},
        {"makeDirectory", [](auto& b) { b->makeDirectory("new"); }},
        {"openChild with create", [](auto& b) { b->openChild("new", true); }},
        {"removeEntry", [&](auto& b) { b->removeEntry("file", *identityOf(temp_ / "root/a/b/file"), false); }},
        {"setModificationTime", [&](auto& b) {
             b->setModificationTime("file", *identityOf(temp_ / "root/a/b/file"), 133000000000000000ull);
         }},
        {"lease", [](auto& b) { ZVRootedLease lease(b); }},
    };
    for (bool replace : {false, true}) {
        for (const auto& c : cases) {
            auto b = open("root/a/b");
            fs::rename(temp_ / "root/a", temp_ / "root/moved");
            if (replace) fs::create_directories(temp_ / "root/a/b");  // same names, other folders
            const auto before = treeOf(temp_ / "root");
            EXPECT_EQ(posixErrorOf([&] { c.action(b); }), kESTALE) << c.what << (replace ? " (replaced)" : " (moved)");
            EXPECT_EQ(treeOf(temp_ / "root"), before) << c.what;
            if (replace) fs::remove_all(temp_ / "root/a");
            fs::rename(temp_ / "root/moved", temp_ / "root/a");
        }
    }
}

TEST_F(ZVRootedDirectoryTest, TwoChainsCheckedTogetherFailWhereverEitherMoved) {
    // The two folders of a move: b below a, c beside a, both below the shared root; and the
    // root itself as the second, as when a file moves into the top folder.
    fs::create_directories(temp_ / "root/c");
    const char* moved[] = {"", "root/a", "root/a/b", "root/c", "root"};
    for (const char* path : moved) {
        auto root = open();
        auto b = root->openChild("a", false)->openChild("b", false);
        auto c = root->openChild("c", false);
        const std::string what = *path ? path : "nothing";
        if (*path) fs::rename(temp_ / path, temp_ / "elsewhere");
        auto expected = [](bool stale) { return stale ? std::optional<int>(kESTALE) : std::nullopt; };
        const bool any = *path != 0, bChain = any && std::string_view(path) != "root/c";
        const bool rootChain = std::string_view(path) == "root";
        EXPECT_EQ(posixErrorOf([&] { ZVRootedDirectory::verifyAncestries(*b, *c); }), expected(any)) << what;
        EXPECT_EQ(posixErrorOf([&] { ZVRootedDirectory::verifyAncestries(*c, *b); }), expected(any)) << what;
        EXPECT_EQ(posixErrorOf([&] { ZVRootedDirectory::verifyAncestries(*b, *root); }), expected(bChain)) << what;
        EXPECT_EQ(posixErrorOf([&] { ZVRootedDirectory::verifyAncestries(*root, *root); }), expected(rootChain)) << what;
        if (*path) fs::rename(temp_ / "elsewhere", temp_ / path);
    }
}

TEST_F(ZVRootedDirectoryTest, FilesAreCreatedExclusivelyAndPrivately) {
    auto b = open("root/a/b");
    EXPECT_EQ(posixErrorOf([&] { b->createFile("file", testing::bytesOf("replaced")); }), kEEXIST);
    EXPECT_EQ(readFile(temp_ / "root/a/b/file"), "content");

    b->createFile("made", testing::bytesOf("made"));
    EXPECT_EQ(readFile(temp_ / "root/a/b/made"), "made");
    EXPECT_EQ(permissionsOf(temp_ / "root/a/b/made"), 0600u);
    auto contents = b->readFile("made", 4, true);
    EXPECT_EQ(contents.bytes, testing::bytesOf("made"));
    EXPECT_EQ(contents.identity, identityOf(temp_ / "root/a/b/made"));

    auto child = b->makeDirectory("sub");
    EXPECT_EQ(permissionsOf(temp_ / "root/a/b/sub"), 0700u);
    EXPECT_EQ(child->identity(), identityOf(temp_ / "root/a/b/sub"));
    EXPECT_EQ(posixErrorOf([&] { b->makeDirectory("sub"); }), kEEXIST);
    EXPECT_EQ(posixErrorOf([&] { b->openChild("file", false); }), kENOENT);
}

TEST_F(ZVRootedDirectoryTest, PrivateFilesMustBelongToThisUserAndNoOneElse) {
    auto b = open("root/a/b");
    struct Case {
        const char* name;
        mode_t mode;
        std::optional<uid_t> owner;
        bool acceptedAsPrivate;
    } cases[] = {
        {"own", 0600, std::nullopt, true},
        {"readonly", 0400, std::nullopt, true},
        {"group", 0640, std::nullopt, false},
        {"other", 0604, std::nullopt, false},
        {"foreign", 0600, uid_t(::geteuid() + 4242), false},
    };
    for (const auto& c : cases) {
        writeFile(temp_ / "root/a/b" / c.name, "x");
        ASSERT_EQ(::chmod((temp_ / "root/a/b" / c.name).c_str(), c.mode), 0);
        if (c.owner && ::chown((temp_ / "root/a/b" / c.name).c_str(), *c.owner, -1) != 0) {
            ADD_FAILURE() << "cannot give the file away (tests run as root in CI)";
            continue;
        }
        EXPECT_EQ(posixErrorOf([&] { b->openFile(c.name, false, true); }),
                  c.acceptedAsPrivate ? std::nullopt : std::optional<int>(kEINVAL))
            << c.name;
        EXPECT_NO_THROW(b->openFile(c.name, false, false)) << c.name;
    }
    // Not a regular file.
    EXPECT_EQ(posixErrorOf([&] { open("root/a")->openFile("b", false, false); }), kEINVAL);
}

TEST_F(ZVRootedDirectoryTest, EntriesThatAreNeitherFilesNorFoldersCountAsLinks) {
    auto b = open("root/a/b");
    ASSERT_EQ(::mkfifo((temp_ / "root/a/b/fifo").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socketPath = (temp_ / "root/a/b/socket").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::vector<std::string> names = {"fifo", "socket"};
    if (::mknod((temp_ / "root/a/b/device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) names.push_back("device");
    for (const auto& name : names) {
        EXPECT_EQ(posixErrorOf([&] { b->entryIdentity(name); }), kELOOP) << name;
        EXPECT_EQ(posixErrorOf([&] { b->openChild(name, true); }), kELOOP) << name;
        EXPECT_EQ(posixErrorOf([&] { open()->openParentOf("a/b/" + name + "/x"); }), kELOOP) << name;
    }
    // Opening a FIFO for reading never waits for a writer.
    EXPECT_EQ(posixErrorOf([&] { b->readFile("fifo", 10, false); }), kEINVAL);
    ::close(sock);
}

TEST_F(ZVRootedDirectoryTest, ReadingStopsAtTheLimit) {
    auto b = open("root/a/b");
    struct Case {
        size_t size;
        uint64_t limit;
        bool accepted;
    } cases[] = {
        {0, 0, true}, {1, 0, false}, {100, 100, true}, {101, 100, false}, {200000, 200000, true}, {200001, 200000, false},
    };
    for (const auto& c : cases) {
        const std::string name = "sized-" + std::to_string(c.size) + "-" + std::to_string(c.limit);
        writeFile(temp_ / "root/a/b" / name, std::string(c.size, 'z'));
        ZVRootedDirectory::FileContents contents;
        EXPECT_EQ(posixErrorOf([&] { contents = b->readFile(name, c.limit, false); }),
                  c.accepted ? std::nullopt : std::optional<int>(kEFBIG))
            << name;
        if (c.accepted) {
            EXPECT_EQ(contents.bytes.size(), c.size);
        }
    }
}

TEST_F(ZVRootedDirectoryTest, RemovalDeletesOnlyTheExpectedEntry) {
    auto a = open("root/a");
    const auto fileIdentity = *identityOf(temp_ / "root/a/b/file");
    auto b = a->openChild("b", false);

    EXPECT_EQ(posixErrorOf([&] { b->removeEntry("file", *identityOf(temp_ / "root/a"), false); }), kESTALE);
    EXPECT_EQ(posixErrorOf([&] { b->removeEntry("missing", fileIdentity, false); }), kESTALE);
    EXPECT_EQ(posixErrorOf([&] { a->removeEntry("b", *identityOf(temp_ / "root/a/b"), false); }), kENOTEMPTY);
    EXPECT_TRUE(fs::exists(temp_ / "root/a/b/file"));

    // A file replaced under the same name is not the expected entry.
    writeFile(temp_ / "root/a/b/other", "other");
    fs::rename(temp_ / "root/a/b/other", temp_ / "root/a/b/file");
    EXPECT_EQ(posixErrorOf([&] { b->removeEntry("file", fileIdentity, false); }), kESTALE);
    EXPECT_EQ(readFile(temp_ / "root/a/b/file"), "other");

    b->removeEntry("file", *identityOf(temp_ / "root/a/b/file"), false);
    EXPECT_FALSE(fs::exists(temp_ / "root/a/b/file"));
}

TEST_F(ZVRootedDirectoryTest, RecursiveRemovalUnlinksLinksAndSpecialFilesWithoutFollowingThem) {
    fs::create_directories(temp_ / "root/a/b/deep/deeper");
    writeFile(temp_ / "root/a/b/deep/deeper/leaf", "leaf");
    fs::create_symlink(temp_ / "outside", temp_ / "root/a/b/deep/folderlink");
    fs::create_symlink(temp_ / "outside/secret", temp_ / "root/a/b/deep/deeper/filelink");
    fs::create_symlink(temp_ / "nowhere", temp_ / "root/a/b/dangling");
    ASSERT_EQ(::mkfifo((temp_ / "root/a/b/deep/fifo").c_str(), 0600), 0);
    const auto outsideBefore = treeOf(temp_ / "outside");

    auto a = open("root/a");
    a->removeEntry("b", *identityOf(temp_ / "root/a/b"), true);
    EXPECT_FALSE(fs::exists(temp_ / "root/a/b"));
    EXPECT_EQ(treeOf(temp_ / "outside"), outsideBefore);
    EXPECT_EQ(readFile(temp_ / "outside/secret"), "secret");
}

TEST_F(ZVRootedDirectoryTest, ListingIsSortedWithoutDotEntries) {
    for (const char* name : {"zeta", "Alpha", "beta", ".hidden", "10", "9"}) writeFile(temp_ / "root/a" / name, "");
    EXPECT_EQ(open("root/a")->listNames(),
              (std::vector<std::string>{".hidden", "10", "9", "Alpha", "b", "beta", "zeta"}));
}

TEST_F(ZVRootedDirectoryTest, ModificationTimesComeFromWindowsFileTimes) {
    auto b = open("root/a/b");
    const auto identity = *identityOf(temp_ / "root/a/b/file");
    struct stat before{};
    ::stat((temp_ / "root/a/b/file").c_str(), &before);

    // At or before 1970: nothing is checked or changed, even for a missing name.
    for (uint64_t fileTime : {uint64_t(0), uint64_t(116444736000000000ull)}) {
        EXPECT_NO_THROW(b->setModificationTime("missing", identity, fileTime));
        b->setModificationTime("file", identity, fileTime);
    }
    struct stat unchanged{};
    ::stat((temp_ / "root/a/b/file").c_str(), &unchanged);
    EXPECT_EQ(unchanged.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(unchanged.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // 2021-01-01 00:00:00.1234567 UTC.
    b->setModificationTime("file", identity, 132539328001234567ull);
    struct stat after{};
    ::stat((temp_ / "root/a/b/file").c_str(), &after);
    EXPECT_EQ(after.st_mtim.tv_sec, 1609459200);
    EXPECT_EQ(after.st_mtim.tv_nsec, 123456700);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);

    EXPECT_EQ(posixErrorOf([&] { b->setModificationTime("file", *identityOf(temp_ / "root"), 132539328001234567ull); }),
              kESTALE);
}

TEST_F(ZVRootedDirectoryTest, ALeaseHoldsAnExclusiveLockUntilItGoes) {
    auto a = open("root/a");
    platform::FileDescriptor other(::open((temp_ / "root/a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    {
        ZVRootedLease lease(a);
        EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    ::flock(other.get(), LOCK_UN);
}

TEST(ZVRootedPathsTest, ComponentsAndPathTexts) {
    EXPECT_EQ(splitRootedPathComponents("a/b/c"), (std::vector<std::string>{"a", "b", "c"}));
    for (std::string bad : {std::string(), std::string("/a"), std::string("a/"), std::string("a//b"), std::string("./a"),
                            std::string("a/.."), std::string("a\0b", 3), std::string(256, 'x')})
        EXPECT_EQ(posixErrorOf([&] { splitRootedPathComponents(bad); }), kEINVAL) << bad;

    struct Case {
        std::function<bool(std::string_view)> check;
        const char* name;
        std::vector<std::pair<std::string, bool>> texts;
    } cases[] = {
        {isValidLocalAbsolutePath, "local",
         {{"/", true}, {"/a b/c", true}, {"a", false}, {"", false}, {"/a\tb", false}, {"/" + std::string(4094, 'x'), true},
          {"/" + std::string(4095, 'x'), false}}},
        {isValidRemotePath, "remote",
         {{"/srv", true}, {"C:\\Users", true}, {"c:/Users", true}, {"C:", false}, {"C:x", false}, {"1:\\x", false},
          {"\\\\server\\share", true}, {"\\\\server/share\\x", true}, {"\\\\server", false}, {"\\\\\\share", false},
          {"\\\\server\\", false}, {"relative", false}, {"/a\nb", false}, {"", false}}},
        {isValidRelativePath, "relative",
         {{"a/b", true}, {"a", true}, {"a\\b", false}, {"/a", false}, {"a/", false}, {"a//b", false}, {"a/./b", false},
          {"a/../b", false}, {"", false}, {std::string(1024, 'x'), true}, {std::string(1025, 'x'), false},
          {"a\x01", false}}},
        {containsControlByte, "control", {{"plain", false}, {"tab\t", true}, {"\x7f", false}, {std::string(1, '\0'), true}}},
    };
    for (const auto& c : cases)
        for (const auto& [text, expected] : c.texts) EXPECT_EQ(c.check(text), expected) << c.name << ": " << text;

    struct Within {
        const char* path;
        const char* root;
        bool expected;
    } within[] = {
        {"/a", "/a", true}, {"/a/b", "/a", true}, {"/ab", "/a", false}, {"/b", "/a", false},
        {"/anything", "/", true}, {"relative", "/", false}, {"/", "/", true},
    };
    for (const auto& w : within) EXPECT_EQ(isPathWithinRoot(w.path, w.root), w.expected) << w.path << " in " << w.root;
}

}  // namespace
}  // namespace corvessa
