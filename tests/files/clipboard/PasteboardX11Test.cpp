// The X11 CLIPBOARD selection as the pasteboard, on a private Xvfb: what other owners offer
// (xclip and a test owner with chosen targets, silence or garbage) reads as the right text,
// paths or nothing; this process's own text is served to others, whole even when large.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/clipboard/ZVMacPasteboardSnapshot.h"
#include "platform/Pasteboard.h"
#include "support/Eventually.h"
#include "support/Xclip.h"
#include "support/XvfbServer.h"

using namespace corvessa;
using namespace corvessa::testing;
using namespace std::chrono_literals;
using platform::PasteboardReadStatus;

namespace {

class PasteboardX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xclipAvailable()) GTEST_SKIP() << "xclip is not installed";
        display = XvfbServer::start(640, 480);
        if (!display) GTEST_SKIP() << "Xvfb is not available";
        ::setenv("DISPLAY", display->display().c_str(), 1);
        pasteboard = platform::makeX11Pasteboard();
        ASSERT_TRUE(pasteboard);
    }
    void TearDown() override {
        pasteboard.reset();
        ::unsetenv("DISPLAY");
    }
    // The test owner on the private display, with these options.
    bool own(const std::string& options) {
        std::string command = "DISPLAY=" + display->display() + " " CORVESSA_SELECTION_OWNER_BIN " " + options;
        return std::system(command.c_str()) == 0;
    }
    // Waits until the change count moved past before (owner changes arrive as events).
    bool changedSince(int64_t before) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (pasteboard->changeCount() == before) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    std::string countsIn(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::unique_ptr<XvfbServer> display;
    std::shared_ptr<platform::Pasteboard> pasteboard;
};

TEST_F(PasteboardX11Test, WhatOtherOwnersOfferReadsAsTextPathsOrNothing) {
    struct Case {
        const char* name;
        std::string owner;  // test owner options; empty: xclip copies text
        std::string xclipText;
        ZVMacPasteboardReadStatus status;
        std::optional<std::string> text;
        std::vector<std::string> paths;
        std::string xclipTarget = "UTF8_STRING";
    };
    const std::string big(2 * 1048576, 'x');
    const std::string longest(1048576, 'y');
    for (const Case& c : {
             Case{"UTF-8 from xclip", "", "h\xC3\xA9llo", ZVMacPasteboardReadStatus::ready, "h\xC3\xA9llo", {}},
             Case{"Latin-1 as STRING only", "--text-hex 636166e9 --targets TARGETS,STRING", "",
                  ZVMacPasteboardReadStatus::ready, "caf\xC3\xA9", {}},
             Case{"plain text in UTF-8 with a trailing NUL", "--text-hex 6f6e6500 --targets 'TARGETS,text/plain;charset=utf-8'",
                  "", ZVMacPasteboardReadStatus::ready, "one", {}},
             Case{"invalid UTF-8", "--text-hex fffe", "", ZVMacPasteboardReadStatus::ready, std::nullopt, {}},
             Case{"a password manager's hint", "--text secret --targets TARGETS,UTF8_STRING,x-kde-passwordManagerHint",
                  "", ZVMacPasteboardReadStatus::excluded, std::nullopt, {}},
             Case{"a transient copy", "--text t --targets TARGETS,UTF8_STRING,org.nspasteboard.TransientType", "",
                  ZVMacPasteboardReadStatus::excluded, std::nullopt, {}},
             Case{"garbage targets", "--garbage --text junk", "", ZVMacPasteboardReadStatus::ready, std::nullopt, {}},
             Case{"local files of a URI list",
                  "--text-hex 66696c653a2f2f2f746d702f61253230620d0a687474703a2f2f6578616d706c652e636f6d2f780d0a66696c653a2f2f6c6f63616c686f73742f630d0a66696c653a2f2f6661722f640d0a --targets TARGETS,text/uri-list",
                  "", ZVMacPasteboardReadStatus::ready, std::nullopt, {"/tmp/a b", "/c"}},
             Case{"GNOME copied files", "--text-hex 636f70790a66696c653a2f2f2f65 --targets TARGETS,x-special/gnome-copied-files", "",
                  ZVMacPasteboardReadStatus::ready, std::nullopt, {"/e"}},
             Case{"MATE copied files only, from xclip", "", "cut\nfile:///m/n%20o", ZVMacPasteboardReadStatus::ready,
                  std::nullopt, {"/m/n o"}, "x-special/mate-copied-files"},
             Case{"2 MiB is too long, never cut", "", big, ZVMacPasteboardReadStatus::ready, std::nullopt, {}},
             Case{"1 MiB is read whole", "", longest, ZVMacPasteboardReadStatus::ready, longest, {}},
         }) {
        SCOPED_TRACE(c.name);
        int64_t before = pasteboard->changeCount();
        if (c.owner.empty()) {
            ASSERT_TRUE(xclipCopy(display->display(), c.xclipText, c.xclipTarget));
        } else {
            ASSERT_TRUE(own(c.owner));
        }
        ASSERT_TRUE(changedSince(before));
        auto snapshot = ZVMacPasteboardSnapshot::read(*pasteboard);
        EXPECT_EQ(snapshot.status, c.status);
        EXPECT_EQ(snapshot.text, c.text);
        EXPECT_EQ(snapshot.filePaths, c.paths);
    }
}

TEST_F(PasteboardX11Test, OwnTextIsServedWholeAndItsWriteCountsOnce) {
    ASSERT_TRUE(xclipCopy(display->display(), "theirs"));
    ASSERT_TRUE(changedSince(1));
    for (const std::string& text : {std::string("h\xC3\xA9llo"), std::string(1048575, 'z')}) {
        int64_t before = pasteboard->changeCount();
        pasteboard->clearContents();
        ASSERT_TRUE(pasteboard->setString(text));
        int64_t written = pasteboard->changeCount();
        EXPECT_EQ(written, before + 1);
        EXPECT_EQ(xclipPaste(display->display()), text);
        EXPECT_EQ(xclipPaste(display->display(), "text/plain;charset=utf-8"), text);
        EXPECT_EQ(pasteboard->changeCount(), written);
        EXPECT_EQ(pasteboard->string().value, text);
    }
    EXPECT_EQ(xclipPaste(display->display(), "STRING"), std::string(1048575, 'z'));
    pasteboard->clearContents();
    ASSERT_TRUE(pasteboard->setString("\xC3\xA9\xE2\x82\xAC"));  // beyond Latin-1: no STRING on offer
    auto targets = xclipPaste(display->display(), "TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos);
    EXPECT_EQ(targets->find("STRING\n"), targets->find("UTF8_STRING\n") + 5);
    // Another owner takes over: the count moves and the text is theirs.
    int64_t mine = pasteboard->changeCount();
    ASSERT_TRUE(xclipCopy(display->display(), "later"));
    ASSERT_TRUE(changedSince(mine));
    EXPECT_EQ(pasteboard->string().value, "later");
}

TEST_F(PasteboardX11Test, OwnFilesAreServedAsEveryFileListAndAsTheirPathsAndReadBack) {
    ASSERT_TRUE(xclipCopy(display->display(), "theirs"));
    ASSERT_TRUE(changedSince(1));
    const std::vector<std::string> paths = {"/home/ana/Report 1.pdf", "/home/ana/caf\xC3\xA9#%.txt"};
    pasteboard->clearContents();
    ASSERT_TRUE(pasteboard->writeFilePaths(paths));
    EXPECT_EQ(xclipPaste(display->display(), "text/uri-list"),
              "file:///home/ana/Report%201.pdf\r\nfile:///home/ana/caf%C3%A9%23%25.txt\r\n");
    // GNOME's and MATE's file managers each read the list under their own name.
    for (const char* target : {"x-special/gnome-copied-files", "x-special/mate-copied-files"}) {
        EXPECT_EQ(xclipPaste(display->display(), target),
                  "copy\nfile:///home/ana/Report%201.pdf\nfile:///home/ana/caf%C3%A9%23%25.txt")
            << target;
    }
    // An editor or a terminal pastes the paths, one a line.
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
        EXPECT_EQ(xclipPaste(display->display(), target), "/home/ana/Report 1.pdf\n/home/ana/caf\xC3\xA9#%.txt")
            << target;
    }
    auto targets = xclipPaste(display->display(), "TARGETS");
    ASSERT_TRUE(targets);
    for (const char* target : {"text/uri-list\n", "x-special/gnome-copied-files\n", "x-special/mate-copied-files\n",
                               "UTF8_STRING\n", "text/plain;charset=utf-8\n"}) {
        EXPECT_NE(targets->find(target), std::string::npos) << *targets;
    }
    // What this side offers reads back as the same paths.
    EXPECT_EQ(pasteboard->filePaths().value, paths);
    EXPECT_EQ(pasteboard->string().status, PasteboardReadStatus::none);
    // Text written next replaces the list.
    pasteboard->clearContents();
    ASSERT_TRUE(pasteboard->setString("text"));
    EXPECT_FALSE(xclipPaste(display->display(), "text/uri-list"));
    EXPECT_EQ(pasteboard->filePaths().status, PasteboardReadStatus::none);
}

TEST_F(PasteboardX11Test, AnOwnerThatNeverAnswersIsAskedOnce) {
    std::string counts = "/tmp/corvessa-silent-" + std::to_string(::getpid());
    int64_t before = pasteboard->changeCount();
    ASSERT_TRUE(own("--silent --count-file " + counts));
    ASSERT_TRUE(changedSince(before));
    for (int poll = 0; poll < 5; ++poll) {
        EXPECT_EQ(ZVMacPasteboardSnapshot::read(*pasteboard).status, ZVMacPasteboardReadStatus::excluded);
    }
    EXPECT_EQ(countsIn(counts), "TARGETS 1\n");
    // The next owner is read as usual.
    int64_t silent = pasteboard->changeCount();
    ASSERT_TRUE(xclipCopy(display->display(), "after"));
    ASSERT_TRUE(changedSince(silent));
    EXPECT_EQ(ZVMacPasteboardSnapshot::read(*pasteboard).text, "after");
    ::unlink(counts.c_str());
}

TEST_F(PasteboardX11Test, AnOwnerThatAnswersLateIsAskedAgain) {
    int64_t before = pasteboard->changeCount();
    // Its first answer comes after this side gave up waiting; the next ones at once.
    ASSERT_TRUE(own("--text late --first-answer-after 1500"));
    ASSERT_TRUE(changedSince(before));
    EXPECT_EQ(ZVMacPasteboardSnapshot::read(*pasteboard).status, ZVMacPasteboardReadStatus::excluded);
    EXPECT_TRUE(eventually([&] { return ZVMacPasteboardSnapshot::read(*pasteboard).text == "late"; }, 30s, 100ms));
}

// An Xvfb on a display number of the test's choosing, so it can come back under the same name.
pid_t startXvfbAt(int number) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        std::string display = ":";
        display += std::to_string(number);
        ::execl("/usr/bin/Xvfb", "Xvfb", display.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (::access(socket.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    return pid;
}

void stopXvfb(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(PasteboardX11Restart, AServerThatDiesAndReturnsIsReadAgain) {
    if (!xclipAvailable() || ::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "xclip or Xvfb is not installed";
    int number = 0;
    for (int candidate = 180 + ::getpid() % 300; candidate < 1000; ++candidate) {
        std::string lock = "/tmp/.X" + std::to_string(candidate) + "-lock";
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(candidate);
        if (::access(lock.c_str(), F_OK) != 0 && ::access(socket.c_str(), F_OK) != 0) {
            number = candidate;
            break;
        }
    }
    ASSERT_NE(number, 0);
    std::string display = ":" + std::to_string(number);
    pid_t server = startXvfbAt(number);
    ::setenv("DISPLAY", display.c_str(), 1);
    auto pasteboard = platform::makeX11Pasteboard();
    ASSERT_TRUE(pasteboard);
    ASSERT_TRUE(xclipCopy(display, "before"));
    auto readText = [&](const std::string& expected) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pasteboard->string().value == expected) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(readText("before"));
    int64_t counted = pasteboard->changeCount();

    stopXvfb(server);
    // Gone: nothing to read, writes refused, and nobody waits for ever.
    auto gone = pasteboard->string();
    EXPECT_NE(gone.status, PasteboardReadStatus::value);
    EXPECT_FALSE(pasteboard->setString("lost"));

    server = startXvfbAt(number);
    ASSERT_TRUE(xclipCopy(display, "after"));
    EXPECT_TRUE(readText("after"));
    EXPECT_GT(pasteboard->changeCount(), counted);
    pasteboard->clearContents();
    EXPECT_TRUE(pasteboard->setString("mine again"));
    EXPECT_EQ(xclipPaste(display), "mine again");
    pasteboard.reset();
    stopXvfb(server);
    ::unsetenv("DISPLAY");
}
