// Clipboard text between the real host and controller programs, driven by the parent stand-in
// (tools/corvessa-session): each program on a private Xvfb with a HOME and TMPDIR of its own,
// xclip and a test clipboard owner copying and pasting on either side.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>

#include "support/XvfbServer.h"

namespace {

using corvessa::testing::XvfbServer;

std::string run(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return "popen failed";
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

struct PrivateFolders {
    std::filesystem::path root;
    PrivateFolders() {
        char pattern[] = "/tmp/corvessa-clipboard-XXXXXX";
        root = mkdtemp(pattern);
        for (const char* who : {"host", "client"}) {
            std::filesystem::create_directories(root / who / "home");
            std::filesystem::create_directories(root / who / "tmp");
        }
    }
    ~PrivateFolders() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string options(const char* who, const std::string& display) const {
        std::string flag = std::string(" --") + who + "-env ";
        return flag + "DISPLAY=" + display + flag + "HOME=" + (root / who / "home").string() + flag +
               "TMPDIR=" + (root / who / "tmp").string() + flag + "SELECTION_OWNER=" CORVESSA_SELECTION_OWNER_BIN +
               flag + "SHARED=" + root.string();
    }
};

// Runs one session script with both programs on displays of their own; the parent stand-in's
// exit status and output.
std::string runSession(const std::string& script, const std::string& extra, int& status, bool& skipped) {
    skipped = false;
    run("command -v xclip >/dev/null", status);
    auto hostDisplay = XvfbServer::start(1280, 720);
    auto controllerDisplay = XvfbServer::start();
    if (status != 0 || !hostDisplay || !controllerDisplay) {
        skipped = true;
        return "xclip or Xvfb is not available";
    }
    PrivateFolders folders;
    std::string source = CORVESSA_SOURCE_DIR;
    std::string command = "python3 " + source + "/tools/corvessa-session --verbose --hide metrics" +
                          " --host-bin " CORVESSA_HOST_BIN " --client-bin " CORVESSA_CLIENT_BIN +
                          " --script " + source + "/tests/tools/sessions/" + script + extra +
                          " --host-unset CORVESSA_VIRTUAL_DISPLAY" + folders.options("host", hostDisplay->display()) +
                          folders.options("client", controllerDisplay->display()) +
                          " --client-env SDL_RENDER_DRIVER=software --client-env SDL_FRAMEBUFFER_ACCELERATION=0" +
                          " 2>&1 </dev/null";
    return run(command, status);
}

TEST(ClipboardEndToEnd, TextTravelsBothWaysAndWhatMustNotNever) {
    int status = 0;
    run("command -v xclip >/dev/null", status);
    if (status != 0) GTEST_SKIP() << "xclip is not installed";
    auto hostDisplay = XvfbServer::start(1280, 720);
    auto controllerDisplay = XvfbServer::start();
    if (!hostDisplay || !controllerDisplay) GTEST_SKIP() << "Xvfb is not available";
    PrivateFolders folders;
    std::string source = CORVESSA_SOURCE_DIR;
    std::string command = "python3 " + source + "/tools/corvessa-session --verbose --hide metrics" +
                          " --host-bin " CORVESSA_HOST_BIN " --client-bin " CORVESSA_CLIENT_BIN +
                          " --script " + source + "/tests/tools/sessions/clipboard-text.session" +
                          " --host-unset CORVESSA_VIRTUAL_DISPLAY" + folders.options("host", hostDisplay->display()) +
                          folders.options("client", controllerDisplay->display()) +
                          " --client-env SDL_RENDER_DRIVER=software --client-env SDL_FRAMEBUFFER_ACCELERATION=0" +
                          " 2>&1 </dev/null";
    std::string output = run(command, status);
    EXPECT_EQ(status, 0) << output;
}

// Files copied on either side land in the other's clipboard folder and on its clipboard; what
// may not be announced sends nothing.
TEST(ClipboardEndToEnd, CopiedFilesArriveAsFilesOnTheOtherClipboard) {
    int status = 0;
    bool skipped = false;
    std::string output = runSession("clipboard-files.session", " --feature-flags 3354", status, skipped);
    if (skipped) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
}

// A grant without the controller's clipboard-files bit (0xD1A less 0x8) keeps copied files home.
TEST(ClipboardEndToEnd, WithoutTheGrantCopiedFilesStayHome) {
    int status = 0;
    bool skipped = false;
    std::string output = runSession("clipboard-files-ungranted.session", " --feature-flags 3346", status, skipped);
    if (skipped) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
}

// Newer text supersedes a copied file whose transfer is still under way: the text arrives, the
// file list never does, and the transfer ends cancelled.
TEST(ClipboardEndToEnd, NewerTextSupersedesACopiedFileOnItsWay) {
    int status = 0;
    bool skipped = false;
    std::string output = runSession("clipboard-files-supersede.session", " --feature-flags 3354", status, skipped);
    if (skipped) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
}

}  // namespace
