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

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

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

std::unique_ptr<PulseAudioServer> PulseAudioServer::start(const std::vector<NullSink>& sinks,
                                                         const std::vector<std::string>& modules) {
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
        std::string line = "module-null-sink sink_name=" + sink.name + " sink_properties='device.description=\"" +
                           sink.description + "\"'";
        if (sink.rate != 0) line += " rate=" + std::to_string(sink.rate);
        if (!sink.format.empty()) line += " format=" + sink.format;
        arguments.push_back("-L");
        arguments.push_back(line);
    }
    for (const auto& module : modules) {
        arguments.push_back("-L");
        arguments.push_back(module);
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

    server->daemon_ = daemon;
    server->socketPath_ = socketPath;
    server->arguments_ = std::move(arguments);
    server->environment_ = std::move(environment);
    if (!server->spawnDaemon()) return nullptr;
    return server;
}

bool PulseAudioServer::spawnDaemon() {
    std::vector<char*> argv, envp;
    for (auto& text : arguments_) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : environment_) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int result = posix_spawn(&pid_, daemon_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        pid_ = -1;
        return false;
    }
    for (int i = 0; i < 1000; ++i) {
        if (canConnect(socketPath_)) return true;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool PulseAudioServer::killAndRestart() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The dead daemon's socket file stays behind; the new one takes its place.
    ::unlink(socketPath_.c_str());
    return spawnDaemon();
}

PulseAudioServer::~PulseAudioServer() {
    if (pid_ > 0) stopAndReap(pid_);
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

namespace {

// One short conversation with the daemon on a main loop of the caller's thread.
class Conversation {
public:
    explicit Conversation(const std::string& address) {
        loop_ = pa_mainloop_new();
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "corvessa-test-control");
        if (pa_context_connect(context_, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        ready_ = runUntil([&] {
            auto state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        }) && pa_context_get_state(context_) == PA_CONTEXT_READY;
    }
    ~Conversation() {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_mainloop_free(loop_);
    }
    bool ready() const { return ready_; }
    pa_context* context() const { return context_; }

    template <typename Done>
    bool runUntil(Done done) {
        using namespace std::chrono;
        auto deadline = steady_clock::now() + seconds(10);
        while (!done()) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return false;
            auto remaining = duration_cast<microseconds>(deadline - steady_clock::now()).count();
            if (remaining <= 0) return false;
            if (pa_mainloop_prepare(loop_, int(remaining)) < 0 || pa_mainloop_poll(loop_) < 0 ||
                pa_mainloop_dispatch(loop_) < 0) {
                return false;
            }
        }
        return true;
    }

    // Runs one operation whose callback sets `answered`.
    template <typename Start>
    bool run(Start start, const bool& answered) {
        if (!ready_) return false;
        pa_operation* operation = start();
        if (!operation) return false;
        bool finished = runUntil([&] { return answered; });
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return finished;
    }

private:
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool ready_ = false;
};

struct Answer {
    bool answered = false;
    bool success = false;
    uint32_t index = PA_INVALID_INDEX;
    std::string text;
};

void onSuccess(pa_context*, int success, void* userdata) {
    auto* answer = static_cast<Answer*>(userdata);
    answer->success = success != 0;
    answer->answered = true;
}

void onIndex(pa_context*, uint32_t index, void* userdata) {
    auto* answer = static_cast<Answer*>(userdata);
    answer->index = index;
    answer->success = index != PA_INVALID_INDEX;
    answer->answered = true;
}

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* answer = static_cast<Answer*>(userdata);
    if (info && info->default_source_name) answer->text = info->default_source_name;
    answer->success = info != nullptr;
    answer->answered = true;
}

}  // namespace

bool PulseAudioServer::setDefaultSource(const std::string& name) const {
    Conversation conversation(address_);
    Answer answer;
    bool ran = conversation.run(
        [&] { return pa_context_set_default_source(conversation.context(), name.c_str(), onSuccess, &answer); },
        answer.answered);
    return ran && answer.success;
}

std::string PulseAudioServer::defaultSource() const {
    Conversation conversation(address_);
    Answer answer;
    conversation.run([&] { return pa_context_get_server_info(conversation.context(), onServerInfo, &answer); },
                     answer.answered);
    return answer.text;
}

std::optional<uint32_t> PulseAudioServer::loadModule(const std::string& name, const std::string& arguments) const {
    Conversation conversation(address_);
    Answer answer;
    bool ran = conversation.run(
        [&] { return pa_context_load_module(conversation.context(), name.c_str(), arguments.c_str(), onIndex, &answer); },
        answer.answered);
    if (!ran || !answer.success) return std::nullopt;
    return answer.index;
}

bool PulseAudioServer::unloadModule(uint32_t index) const {
    Conversation conversation(address_);
    Answer answer;
    bool ran = conversation.run(
        [&] { return pa_context_unload_module(conversation.context(), index, onSuccess, &answer); }, answer.answered);
    return ran && answer.success;
}

PulseAudioServer::NullSink PulseAudioServer::cableSink(uint32_t rate) {
    return {kCableSink, "CABLE Input (VB-Audio Virtual Cable)", rate, "float32le"};
}


std::string PulseAudioServer::remapSourceModule(const std::string& sink, const std::string& name,
                                                const std::string& description) {
    return "module-remap-source master=" + sink + ".monitor source_name=" + name +
           " source_properties='device.description=\"" + description + "\"'";
}

std::string PulseAudioServer::cableSourceModule() {
    return remapSourceModule(kCableSink, kCableSource, "CABLE Output (VB-Audio Virtual Cable)");
}

std::string PulseAudioServer::toneSourceModule(const std::string& name, int frequency) {
    return "module-sine-source source_name=" + name + " rate=48000 frequency=" + std::to_string(frequency);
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
