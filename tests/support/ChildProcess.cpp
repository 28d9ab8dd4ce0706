#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace corvessa::testing {

namespace {

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& arguments,
                                                  const Options& options) {
    // A test must not die of SIGPIPE when the child exits before reading its input.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return nullptr;
    }

    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // A program under test never reaches the user's display or sound server: unless the test
    // names its own (a private Xvfb or PulseAudio daemon), there is none.
    environment.erase("DISPLAY");
    environment.erase("WAYLAND_DISPLAY");
    environment["PULSE_SERVER"] = "unix:/nonexistent/corvessa-no-sound-server";
    for (const auto& [name, value] : options.environment) {
        if (value) environment[name] = *value;
        else environment.erase(name);
    }
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);

    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The child starts with default signal handling and nothing blocked, whatever the test set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::unique_ptr<ChildProcess> child(new ChildProcess());
    int result = posix_spawn(&child->pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (result != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        ADD_FAILURE() << "posix_spawn " << program << ": " << std::strerror(result);
        return nullptr;
    }
    child->input_ = in[1];
    int outputFd = out[0];
    int errorFd = err[0];
    ChildProcess* raw = child.get();
    child->outputReader_ = std::thread([raw, outputFd] { raw->readStream(outputFd, true); });
    child->errorReader_ = std::thread([raw, errorFd] { raw->readStream(errorFd, false); });
    return child;
}

ChildProcess::~ChildProcess() {
    closeIfOpen(input_);
    if (pid_ > 0 && !exitStatus_) {
        ::kill(pid_, SIGKILL);
        waitForExit(20s);
    }
    if (outputReader_.joinable()) outputReader_.join();
    if (errorReader_.joinable()) errorReader_.join();
}

void ChildProcess::readStream(int fd, bool isOutput) {
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> guard(mutex_);
        if (isOutput) {
            outputPartial_.append(buffer, size_t(n));
            size_t newline;
            while ((newline = outputPartial_.find('\n')) != std::string::npos) {
                outputLines_.push_back(outputPartial_.substr(0, newline));
                outputPartial_.erase(0, newline + 1);
            }
        } else {
            errorText_.append(buffer, size_t(n));
        }
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> guard(mutex_);
    if (isOutput) outputClosed_ = true;
    else errorClosed_ = true;
    changed_.notify_all();
}

bool ChildProcess::writeRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        if (input_ < 0) return false;
        ssize_t n = ::write(input_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

bool ChildProcess::writeLine(std::string_view line) {
    std::string whole(line);
    whole.push_back('\n');
    return writeRaw(whole);
}

void ChildProcess::closeInput() { closeIfOpen(input_); }

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !outputLines_.empty() || outputClosed_; })) return std::nullopt;
    if (outputLines_.empty()) return std::nullopt;
    std::string line = std::move(outputLines_.front());
    outputLines_.pop_front();
    return line;
}

std::optional<std::string> ChildProcess::readEvent(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() < 0) return std::nullopt;
        auto line = readLine(remaining);
        if (!line) return std::nullopt;
        constexpr std::string_view prefix = "ZV_EVENT ";
        if (line->starts_with(prefix)) return line->substr(prefix.size());
        skipped_.push_back(*line);
    }
}

std::optional<std::string> ChildProcess::waitForEvent(std::string_view type, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() < 0) return std::nullopt;
        auto event = readEvent(remaining);
        if (!event) return std::nullopt;
        if (eventType(*event) == type) return event;
        skipped_.push_back(*event);
    }
}

std::vector<std::string> ChildProcess::drainOutput(std::chrono::milliseconds quiet) {
    std::vector<std::string> lines;
    while (auto line = readLine(quiet)) lines.push_back(*line);
    return lines;
}

std::string ChildProcess::errorText() const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Once the child has exited, what it wrote last may still be in the pipe: read to its end
    // (a grandchild holding the pipe open must not hang the test).
    if (exitStatus_) changed_.wait_for(lock, 5s, [&] { return errorClosed_; });
    return errorText_;
}

bool ChildProcess::waitForError(std::string_view text, std::chrono::milliseconds timeout) const {
    return waitForErrorCount(text, 1, timeout);
}

size_t ChildProcess::errorCountLocked(std::string_view text) const {
    size_t count = 0;
    for (size_t at = errorText_.find(text); at != std::string::npos; at = errorText_.find(text, at + text.size()))
        ++count;
    return count;
}

size_t ChildProcess::errorCount(std::string_view text) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return errorCountLocked(text);
}

bool ChildProcess::waitForErrorCount(std::string_view text, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return errorCountLocked(text) >= count; });
}

void ChildProcess::sendSignal(int signal) {
    if (pid_ > 0 && !exitStatus_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (exitStatus_) return exitStatus_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            closeIfOpen(input_);
            return exitStatus_;
        }
        if (reaped < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::string ChildProcess::remainingOutput() {
    if (outputReader_.joinable()) outputReader_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    std::string text;
    for (auto& line : outputLines_) text += line + "\n";
    outputLines_.clear();
    text += outputPartial_;
    outputPartial_.clear();
    return text;
}

std::string eventType(const std::string& json) {
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("type") || !parsed["type"].is_string()) return "";
    return parsed["type"].get<std::string>();
}

}  // namespace corvessa::testing
