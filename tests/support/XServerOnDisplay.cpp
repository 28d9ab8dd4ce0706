#include "support/XServerOnDisplay.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace corvessa::testing {

std::unique_ptr<XServerOnDisplay> XServerOnDisplay::xvfb(int width, int height, int depth,
                                                         const std::vector<std::string>& extra) {
    std::unique_ptr<XServerOnDisplay> server(new XServerOnDisplay());
    server->program_ = "/usr/bin/Xvfb";
    // -noreset keeps it from resetting (and refusing clients) whenever its last client leaves.
    server->arguments_ = {"-screen", "0",
                          std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth),
                          "-nolisten", "tcp", "-noreset"};
    server->arguments_.insert(server->arguments_.end(), extra.begin(), extra.end());
    if (::access(server->program_.c_str(), X_OK) != 0 || !server->launch()) return nullptr;
    return server;
}

std::unique_ptr<XServerOnDisplay> XServerOnDisplay::xephyr(int width, int height) {
    std::unique_ptr<XServerOnDisplay> server(new XServerOnDisplay());
    server->program_ = "/usr/bin/Xephyr";
    if (::access(server->program_.c_str(), X_OK) != 0) return nullptr;
    server->parent_ = xvfb(1600, 1200);
    if (!server->parent_) return nullptr;
    server->parentDisplay_ = server->parent_->display();
    server->arguments_ = {"-screen", std::to_string(width) + "x" + std::to_string(height), "-resizeable",
                          "-nolisten", "tcp", "-noreset"};
    if (!server->launch()) return nullptr;
    return server;
}

XServerOnDisplay::~XServerOnDisplay() {
    stop();
    releaseDisplay();
}

bool XServerOnDisplay::launch() {
    if (!display_.empty()) return launchOn(display_);
    // Left to itself the server takes the lowest free number, which is the very number another
    // test's server has just given up and is about to restart on; one spread by process id
    // seldom meets another.
    int first = 100 + int((uint64_t(::getpid()) * 37) % 800);
    for (int i = 0; i < 32; ++i) {
        std::string display = ":";
        display += std::to_string(first + i);
        if (launchOn(display)) return true;
    }
    return false;
}

bool XServerOnDisplay::launchOn(const std::string& display) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return false;
    // The server writes its display number to this descriptor once it takes clients.
    std::vector<std::string> arguments = {program_};
    arguments.push_back(display);
    arguments.insert(arguments.end(), {"-displayfd", std::to_string(pipeFds[1])});
    arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
    std::vector<char*> argv;
    for (auto& text : arguments) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "DISPLAY=", 8) != 0) environment.push_back(*entry);
    }
    if (!parentDisplay_.empty()) environment.push_back("DISPLAY=" + parentDisplay_);
    std::vector<char*> envp;
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    releaseDisplay();
    int result = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (result != 0) {
        pid_ = -1;
        ::close(pipeFds[0]);
        return false;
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
    if (number.empty()) {
        stop();
        return false;
    }
    display_ = ":" + number;
    return true;
}

void XServerOnDisplay::stop() {
    if (pid_ <= 0) return;
    pid_t exiting = pid_;
    pid_ = -1;
    ::kill(exiting, SIGTERM);
    reserveDisplay(exiting);
}

// A server started with -displayfd takes the lowest display whose listening sockets it can
// bind; binding the abstract name of ours (without listening, so clients are refused as with
// no server) makes it pass ours by. The name is taken the moment the server lets it go.
void XServerOnDisplay::reserveDisplay(pid_t exiting) {
    int reservation = -1;
    sockaddr_un address{};
    socklen_t length = 0;
    if (display_.size() > 1) {
        reservation = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sun_family = AF_UNIX;
        std::string name = "/tmp/.X11-unix/X" + display_.substr(1);
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    }
    auto tryReserve = [&] {
        if (reservation >= 0 && reservation_ < 0 &&
            ::bind(reservation, reinterpret_cast<sockaddr*>(&address), length) == 0) {
            reservation_ = reservation;
        }
    };
    bool gone = false;
    for (int i = 0; i < 5000 && !gone; ++i) {
        tryReserve();
        gone = ::waitpid(exiting, nullptr, WNOHANG) == exiting;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!gone) {
        ::kill(exiting, SIGKILL);
        ::waitpid(exiting, nullptr, 0);
    }
    tryReserve();
    if (reservation >= 0 && reservation_ != reservation) ::close(reservation);
}

void XServerOnDisplay::releaseDisplay() {
    if (reservation_ >= 0) ::close(reservation_);
    reservation_ = -1;
}

bool XServerOnDisplay::restart() {
    stop();
    // The display's lock and socket go with the server; one more try covers a slow clean-up.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (launch()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

}  // namespace corvessa::testing
