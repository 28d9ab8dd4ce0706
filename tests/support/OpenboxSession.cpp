#include "support/OpenboxSession.h"

#include "platform/X11Desktop.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <X11/Xlib.h>

extern char** environ;

namespace corvessa::testing {

namespace {

bool managerAnnounced(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return false;
    bool announced = platform::hasWindowManager(display);
    XCloseDisplay(display);
    return announced;
}

// `inputFd` becomes the child's standard input; `closeFd` is closed in the child.
pid_t spawnWithDisplay(const std::vector<std::string>& arguments, const std::string& display, int inputFd = -1,
                       int closeFd = -1) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        if (!text.starts_with("DISPLAY=")) environment.push_back(text);
    }
    environment.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (auto& text : copy) argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (closeFd >= 0) posix_spawn_file_actions_addclose(&actions, closeFd);
    if (inputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, inputFd, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int result = posix_spawnp(&pid, copy[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

}  // namespace

std::unique_ptr<OpenboxSession> OpenboxSession::start(const std::string& display) {
    if (::access("/usr/bin/openbox", X_OK) != 0) return nullptr;
    std::unique_ptr<OpenboxSession> session(new OpenboxSession());
    // The user's own configuration stays out: an empty one is as openbox ships.
    session->pid_ = spawnWithDisplay({"/usr/bin/openbox", "--sm-disable", "--config-file", "/dev/null"}, display);
    if (session->pid_ <= 0) return nullptr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (managerAnnounced(display)) return session;
        if (::waitpid(session->pid_, nullptr, WNOHANG) == session->pid_) {
            session->pid_ = -1;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

OpenboxSession::~OpenboxSession() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

bool mergeResources(const std::string& display, const std::string& resources) {
    if (::access("/usr/bin/xrdb", X_OK) != 0) return false;
    int fds[2];
    if (::pipe(fds) != 0) return false;
    // The write end stays with this process only, so that xrdb sees the end of its input.
    pid_t pid = spawnWithDisplay({"/usr/bin/xrdb", "-merge", "-nocpp"}, display, fds[0], fds[1]);
    ::close(fds[0]);
    std::string text = resources + "\n";
    bool written = pid > 0 && ::write(fds[1], text.data(), text.size()) == ssize_t(text.size());
    ::close(fds[1]);
    if (pid <= 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace corvessa::testing
