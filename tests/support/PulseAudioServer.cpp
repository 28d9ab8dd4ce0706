#include "support/PulseAudioServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace corvessa::testing {

namespace {

bool canConnect(const std::string& socketPath) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::string findDaemon() {
    for (const char* candidate : {"/usr/bin/pulseaudio", "/usr/local/bin/pulseaudio"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return "";
}

void stopAndReap(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::unique_ptr<PulseAudioServer> PulseAudioServer::start(const std::vector<NullSink>& sinks) {
    std::string daemon = findDaemon();
    if (daemon.empty()) return nullptr;
    char folderTemplate[] = "/tmp/corvessa-pulse-XXXXXX";
    if (!::mkdtemp(folderTemplate)) return nullptr;
    std::unique_ptr<PulseAudioServer> server(new PulseAudioServer());
    server->folder_ = folderTemplate;
    std::string socketPath = server->folder_ + "/native";
    server->address_ = "unix:" + socketPath;
    std::filesystem::create_directories(server->folder_ + "/runtime");
    std::filesystem::create_directories(server->folder_ + "/state");

    std::vector<std::string> arguments = {
        daemon, "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
        "--log-target=stderr", "--log-level=error",
        "-L", "module-native-protocol-unix socket=" + socketPath + " auth-anonymous=1",
    };
    for (const auto& sink : sinks) {
        arguments.push_back("-L");
        arguments.push_back("module-null-sink sink_name=" + sink.name +
                            " sink_properties=device.description=" + sink.description);
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with("HOME=") || text.starts_with("PULSE_") || text.starts_with("XDG_RUNTIME_DIR=")) continue;
        environment.emplace_back(text);
    }
    environment.push_back("HOME=" + server->folder_);
    environment.push_back("PULSE_RUNTIME_PATH=" + server->folder_ + "/runtime");
    environment.push_back("PULSE_STATE_PATH=" + server->folder_ + "/state");
    environment.push_back("XDG_RUNTIME_DIR=" + server->folder_ + "/runtime");

    std::vector<char*> argv, envp;
    for (auto& text : arguments) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int result = posix_spawn(&server->pid_, daemon.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        server->pid_ = -1;
        return nullptr;
    }
    for (int i = 0; i < 1000; ++i) {
        if (canConnect(socketPath)) return server;
        if (::waitpid(server->pid_, nullptr, WNOHANG) == server->pid_) {
            server->pid_ = -1;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

PulseAudioServer::~PulseAudioServer() {
    if (pid_ > 0) stopAndReap(pid_);
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

ScopedPulseServer::ScopedPulseServer(const std::string& address) {
    if (const char* value = std::getenv("PULSE_SERVER")) {
        hadValue_ = true;
        previous_ = value;
    }
    ::setenv("PULSE_SERVER", address.c_str(), 1);
}

ScopedPulseServer::~ScopedPulseServer() {
    if (hadValue_) ::setenv("PULSE_SERVER", previous_.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
}

}  // namespace corvessa::testing
