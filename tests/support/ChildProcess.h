#pragma once
// Drives a real program from a test: spawns it with pipes on its standard input, output and
// error, writes command lines, reads output lines and "ZV_EVENT " lines with deadlines, sends
// signals and waits for the exit. Every wait is a generous deadline, never a timing assertion.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace corvessa::testing {

using namespace std::chrono_literals;

class ChildProcess {
public:
    struct Options {
        // Variables set (or, with an empty optional, removed) in the child's environment. The
        // child gets no DISPLAY and a PULSE_SERVER that leads nowhere unless they are set here.
        std::map<std::string, std::optional<std::string>> environment;
    };

    // arguments excludes the program path (it becomes argument 0). Fails the test on error.
    static std::unique_ptr<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& arguments,
                                               const Options& options);
    static std::unique_ptr<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& arguments) {
        return spawn(program, arguments, Options{});
    }

    ~ChildProcess();  // kills a child still running and reaps it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes the text and a line feed to the child's standard input.
    bool writeLine(std::string_view line);
    // Writes raw bytes (no line feed added).
    bool writeRaw(std::string_view bytes);
    void closeInput();

    // The waits below end when their line comes; the default deadline is only a hang guard, long
    // enough for a program under the sanitizers to start on a loaded machine.
    // The next whole line of standard output (without its line feed), or none by the deadline.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 60s);
    // The JSON of the next "ZV_EVENT " line; other output lines are skipped.
    std::optional<std::string> readEvent(std::chrono::milliseconds timeout = 60s);
    // The JSON of the next event whose "type" equals type; other events are kept in skipped().
    std::optional<std::string> waitForEvent(std::string_view type, std::chrono::milliseconds timeout = 60s);
    const std::vector<std::string>& skipped() const { return skipped_; }
    // Waits until no output line arrives for quiet; returns the lines that did arrive.
    std::vector<std::string> drainOutput(std::chrono::milliseconds quiet = 500ms);

    // Everything written to standard error so far.
    std::string errorText() const;
    // Waits until standard error holds the text.
    bool waitForError(std::string_view text, std::chrono::milliseconds timeout = 20s) const;
    // How often standard error holds the text so far; waiting until it holds it count times.
    size_t errorCount(std::string_view text) const;
    bool waitForErrorCount(std::string_view text, size_t count, std::chrono::milliseconds timeout = 20s) const;

    void sendSignal(int signal);
    // The exit status (128 + signal number when killed by a signal), or none by the deadline.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 20s);
    // Everything written to standard output after the exit (the stream is read to its end).
    std::string remainingOutput();

private:
    ChildProcess() = default;
    void readStream(int fd, bool isOutput);
    size_t errorCountLocked(std::string_view text) const;

    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> exitStatus_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<std::string> outputLines_;
    std::string outputPartial_;
    bool outputClosed_ = false;
    bool errorClosed_ = false;
    std::string errorText_;
    std::thread outputReader_;
    std::thread errorReader_;
    std::vector<std::string> skipped_;
};

// The "type" member of an event's JSON, or empty.
std::string eventType(const std::string& json);

}  // namespace corvessa::testing
