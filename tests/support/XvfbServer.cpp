#include "support/XvfbServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace corvessa::testing {

std::unique_ptr<XvfbServer> XvfbServer::start(int width, int height, const std::vector<std::string>& extra) {
    const char* program = "/usr/bin/Xvfb";
    if (::access(program, X_OK) != 0) return nullptr;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return nullptr;
    // The server writes the display number it picked to this descriptor once it is ready;
    // -noreset keeps it from resetting (and refusing clients) whenever its last client leaves.
    std::vector<std::string> arguments = {program, "-displayfd", std::to_string(pipeFds[1]), "-screen", "0",
                                          std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
                                          "tcp", "-noreset"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& text : arguments) argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::unique_ptr<XvfbServer> server(new XvfbServer());
    int result = posix_spawn(&server->pid_, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (result != 0) {
        server->pid_ = -1;
        ::close(pipeFds[0]);
        return nullptr;
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{pipeFds[0], POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        char c;
        ssize_t n = ::read(pipeFds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        number.push_back(c);
    }
    ::close(pipeFds[0]);
    if (number.empty()) return nullptr;
    server->display_ = ":" + number;
    return server;
}

XvfbServer::~XvfbServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace corvessa::testing
