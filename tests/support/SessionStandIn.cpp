#include "support/SessionStandIn.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace corvessa::testing {

std::string runCommand(const std::string& command, int& status, bool echo) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return "popen failed";
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fileno(pipe), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, n);
        if (echo) {
            fwrite(buffer, 1, n, stderr);
            fflush(stderr);
        }
    }
    int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

std::string runKeptSession(const std::string& command, PrivateSessionFolders& folders, int& status) {
    std::string output = runCommand(command, status, true);
    if (status != 0) {
        folders.keep();
        auto log = folders.root() / "stand-in.log";
        std::ofstream(log, std::ios::binary) << output;
        output += "\nthe session's folders and its whole output are kept: " + log.string();
    }
    return output;
}

PrivateSessionFolders::PrivateSessionFolders(const std::string& name) {
    std::string pattern = "/tmp/corvessa-" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern);
    root_ = pattern;
    for (const char* who : {"host", "client"}) {
        std::filesystem::create_directories(root_ / who / "home");
        std::filesystem::create_directories(root_ / who / "tmp");
    }
}

PrivateSessionFolders::~PrivateSessionFolders() {
    if (keep_) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string PrivateSessionFolders::options(const std::string& who, const std::string& display,
                                           const std::vector<std::string>& extra) const {
    std::string flag = " --" + who + "-env ";
    std::string text = flag + "DISPLAY=" + display + flag + "HOME=" + (root_ / who / "home").string() + flag +
                       "TMPDIR=" + (root_ / who / "tmp").string() + flag + "SHARED=" + root_.string();
    for (const auto& variable : extra) text += flag + variable;
    return text;
}

std::string standInCommand(const std::string& script, const std::string& extra, const PrivateSessionFolders& folders,
                           const std::string& hostDisplay, const std::string& controllerDisplay,
                           const std::vector<std::string>& env) {
    std::string source = CORVESSA_SOURCE_DIR;
    std::string path = !script.empty() && script.front() == '/' ? script : source + "/tests/tools/sessions/" + script;
    return "python3 " + source + "/tools/corvessa-session --verbose --hide metrics" +
           " --host-bin " CORVESSA_HOST_BIN " --client-bin " CORVESSA_CLIENT_BIN + " --script " + path + extra +
           " --host-unset CORVESSA_VIRTUAL_DISPLAY" +
           folders.options("host", hostDisplay, env) + folders.options("client", controllerDisplay, env) +
           " --client-env SDL_RENDER_DRIVER=software --client-env SDL_FRAMEBUFFER_ACCELERATION=0" +
           " 2>&1 </dev/null";
}

}  // namespace corvessa::testing
