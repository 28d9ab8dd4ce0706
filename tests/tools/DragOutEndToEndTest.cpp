// Files dragged out of the controller's session window onto the controller's desktop, between
// the real host and controller programs driven by the parent stand-in (tools/corvessa-session):
// each on a private Xvfb with a HOME and TMPDIR of its own, a test XDND source playing the
// host's file manager and a copying XDND target under the controller's pointer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
        char pattern[] = "/tmp/corvessa-drag-out-XXXXXX";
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
               "TMPDIR=" + (root / who / "tmp").string() + flag + "SHARED=" + root.string() + flag +
               "XDND_DRAG=" CORVESSA_XDND_DRAG_BIN + flag + "XDND_WINDOW=" CORVESSA_XDND_WINDOW_BIN + flag +
               "XDND_COPY_TARGET=" CORVESSA_XDND_COPY_TARGET_BIN;
    }
};

TEST(DragOutEndToEnd, AHostDragLeavingTheWindowIsCopiedWhereItIsDroppedOnlyWithTheGrant) {
    struct Case {
        const char* script;
        int features;
    };
    for (const Case& c : {Case{"drag-out.session", 0xD1A}, Case{"drag-out-denied.session", 0x51A}}) {
        SCOPED_TRACE(c.script);
        auto hostDisplay = XvfbServer::start(1280, 1024);
        auto controllerDisplay = XvfbServer::start();
        if (!hostDisplay || !controllerDisplay) GTEST_SKIP() << "Xvfb is not available";
        PrivateFolders folders;
        std::string source = CORVESSA_SOURCE_DIR;
        int status = 0;
        std::string command = "python3 " + source + "/tools/corvessa-session --verbose --hide metrics" +
                              " --host-bin " CORVESSA_HOST_BIN " --client-bin " CORVESSA_CLIENT_BIN + " --script " +
                              source + "/tests/tools/sessions/" + c.script +
                              " --feature-flags " + std::to_string(c.features) +
                              " --host-unset CORVESSA_VIRTUAL_DISPLAY" +
                              folders.options("host", hostDisplay->display()) +
                              folders.options("client", controllerDisplay->display()) +
                              " --client-env SDL_RENDER_DRIVER=software --client-env SDL_FRAMEBUFFER_ACCELERATION=0" +
                              " 2>&1 </dev/null";
        std::string output = run(command, status);
        EXPECT_EQ(status, 0) << output;
    }
}

}  // namespace
