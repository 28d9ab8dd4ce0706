// The controller's file panel and other applications on the controller's display, between the
// real host and controller programs driven by the parent stand-in (tools/corvessa-session): each
// program on a private Xvfb with a HOME and TMPDIR of its own; xdotool, the XDND test helpers and
// the panel's window on the controller's display. The run's shared folder is printed when it fails.
#include <gtest/gtest.h>

#include <cstdio>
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
        char pattern[] = "/tmp/corvessa-panel-XXXXXX";
        root = mkdtemp(pattern);
        for (const char* who : {"host", "client"}) {
            std::filesystem::create_directories(root / who / "home");
            std::filesystem::create_directories(root / who / "tmp");
        }
    }
    ~PrivateFolders() {
        if (keep) return;
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string options(const char* who, const std::string& display) const {
        std::string flag = std::string(" --") + who + "-env ";
        return flag + "DISPLAY=" + display + flag + "HOME=" + (root / who / "home").string() + flag +
               "TMPDIR=" + (root / who / "tmp").string() + flag + "SHARED=" + root.string() + flag +
               "PANEL_TOOL=" CORVESSA_SOURCE_DIR "/tests/tools/sessions/file-panel-tool.sh";
    }
    bool keep = false;
};

// Runs one session script; the stand-in's exit status and output.
std::string runSession(const std::string& script, const std::string& extra, int& status, bool& skipped) {
    run("command -v xdotool >/dev/null && command -v import >/dev/null", status);
    auto hostDisplay = XvfbServer::start(1280, 720);
    auto controllerDisplay = XvfbServer::start(1920, 1080);
    if (status != 0 || !hostDisplay || !controllerDisplay) {
        skipped = true;
        return "xdotool, ImageMagick or Xvfb is not available";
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
    std::string output = run(command, status);
    if (status != 0) {
        folders.keep = true;
        output += "\nstep pictures kept in " + folders.root.string();
    }
    return output;
}

// Granted 0x3F: rows dragged out to other applications and a direct save into the local pane.
TEST(FilePanelEndToEnd, DragsWithOtherApplications) {
    int status = 0;
    bool skipped = false;
    const std::string helpers = " --client-env XDND_DRAG=" CORVESSA_XDND_DRAG_BIN
                                " --client-env XDND_WINDOW=" CORVESSA_XDND_WINDOW_BIN
                                " --client-env XDND_COPY_TARGET=" CORVESSA_XDND_COPY_TARGET_BIN;
    std::string output = runSession("file-panel-other-apps.session", " --feature-flags 63" + helpers, status, skipped);
    if (skipped) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
}

}  // namespace
