#include "platform/FileSystem.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvessa::platform {
namespace {

namespace fs = std::filesystem;

class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/corvessa-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        // Resolved, so that results of realpath compare with it.
        base_ = fs::canonical(folder);
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        fs::remove_all(base_);
    }
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    FileDescriptor openFolder(const fs::path& path) {
        return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }

    fs::path base_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FileSystemTest, RenameNoReplaceNeverOverwrites) {
    fs::create_directory(base_ / "a");
    fs::create_directory(base_ / "b");
    write(base_ / "a/one", "one");
    write(base_ / "b/taken", "kept");
    auto a = openFolder(base_ / "a");
    auto b = openFolder(base_ / "b");

    EXPECT_EQ(renameNoReplace(a.get(), "one", b.get(), "taken"), EEXIST);
    EXPECT_EQ(read(base_ / "a/one"), "one");
    EXPECT_EQ(read(base_ / "b/taken"), "kept");

    EXPECT_EQ(renameNoReplace(a.get(), "one", b.get(), "moved"), 0);
    EXPECT_FALSE(fs::exists(base_ / "a/one"));
    EXPECT_EQ(read(base_ / "b/moved"), "one");
    EXPECT_EQ(renameNoReplace(a.get(), "missing", b.get(), "x"), ENOENT);

    EXPECT_EQ(renameReplacing(b.get(), "moved", b.get(), "taken"), 0);
    EXPECT_EQ(read(base_ / "b/taken"), "one");
    EXPECT_FALSE(fs::exists(base_ / "b/moved"));
}

std::atomic<int> interruptions{0};
void countInterruption(int) { ++interruptions; }

TEST_F(FileSystemTest, ExclusiveLockWaitsThroughInterruptions) {
    fs::create_directory(base_ / "leased");
    auto holder = openFolder(base_ / "leased");
    auto waiter = openFolder(base_ / "leased");  // another open description: the locks conflict
    ASSERT_EQ(lockExclusive(holder.get()), 0);

    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = countInterruption;  // no SA_RESTART: a blocked flock returns EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);

    std::atomic<bool> started{false};
    std::atomic<int> result{-1};
    std::thread thread([&] {
        started = true;
        result = lockExclusive(waiter.get());
    });
    while (!started) std::this_thread::yield();
    interruptions = 0;
    while (interruptions < 50) {
        ::pthread_kill(thread.native_handle(), SIGUSR2);
        std::this_thread::yield();
    }
    EXPECT_EQ(result.load(), -1);  // still waiting for the holder
    ASSERT_EQ(unlock(holder.get()), 0);
    thread.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), -1);  // the waiter holds it now
    EXPECT_EQ(unlock(waiter.get()), 0);
    ::sigaction(SIGUSR2, &previous, nullptr);
}

TEST_F(FileSystemTest, HomeComesFromTheEnvironmentElseThePasswordEntry) {
    struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::string fromPasswordEntry = entry->pw_dir;
    struct Case {
        std::optional<std::string> home;
        std::string expected;
    } cases[] = {
        {"/srv/someone", "/srv/someone"},
        {std::nullopt, fromPasswordEntry},
        {"", fromPasswordEntry},
        {"relative/home", fromPasswordEntry},
    };
    for (const auto& c : cases) {
        if (c.home) ::setenv("HOME", c.home->c_str(), 1);
        else ::unsetenv("HOME");
        EXPECT_EQ(homeDirectory(), c.expected) << c.home.value_or("(unset)");
    }
}

TEST_F(FileSystemTest, UserFoldersFollowTheBaseDirectoriesResolvedOnce) {
    fs::create_directories(base_ / "real/home/.cache");
    fs::create_symlink(base_ / "real/home", base_ / "linked");
    fs::create_directories(base_ / "data");
    ::setenv("HOME", (base_ / "linked").c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("XDG_DATA_HOME", (base_ / "data/missing/deeper").c_str(), 1);

    const std::string home = (base_ / "real/home").string();
    EXPECT_EQ(userFolder(UserFolder::caches), home + "/.cache");  // the link above is resolved
    EXPECT_EQ(userFolder(UserFolder::preferences), home + "/.config");  // missing parts kept as given
    EXPECT_EQ(userFolder(UserFolder::applicationSupport), (base_ / "data/missing/deeper").string());

    ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
    EXPECT_EQ(userFolder(UserFolder::applicationSupport), home + "/.local/share");
    ::setenv("XDG_CACHE_HOME", (base_ / "linked/.cache").c_str(), 1);
    EXPECT_EQ(userFolder(UserFolder::caches), home + "/.cache");
}

}  // namespace
}  // namespace corvessa::platform
