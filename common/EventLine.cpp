#include "common/EventLine.h"

#include <csignal>
#include <cerrno>
#include <mutex>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace corvessa {

namespace {

std::mutex& outputLock() {
    static std::mutex lock;
    return lock;
}

std::mutex& errorLock() {
    static std::mutex lock;
    return lock;
}

ZVOutputSink& outputSink() {
    static ZVOutputSink sink;
    return sink;
}

void ignoreBrokenPipes() {
    // A parent that closed our standard output must not kill us with SIGPIPE mid-session.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // The reader is gone; nothing useful can be done with the line.
        }
        bytes.remove_prefix(size_t(n));
    }
}

std::string quote(std::string_view text, const char* fallback) {
    try {
        // Invalid UTF-8 is repaired rather than refused, as the platform's strings would be.
        nlohmann::json array = nlohmann::json::array({std::string(text)});
        std::string dumped = array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (dumped.size() < 2) return fallback;
        return dumped.substr(1, dumped.size() - 2);
    } catch (...) {
        return fallback;
    }
}

}  // namespace

void writeStandardOutput(std::string_view text) {
    ignoreBrokenPipes();
    std::lock_guard<std::mutex> guard(outputLock());
    if (auto& sink = outputSink()) {
        sink(text);
        return;
    }
    writeAll(STDOUT_FILENO, text);
}

void emitEventLine(std::string_view json) {
    std::string line;
    line.reserve(json.size() + 10);
    line.append("ZV_EVENT ");
    line.append(json);
    line.push_back('\n');
    writeStandardOutput(line);
}

void writeStandardError(std::string_view line) {
    ignoreBrokenPipes();
    std::string whole(line);
    if (whole.empty() || whole.back() != '\n') whole.push_back('\n');
    std::lock_guard<std::mutex> guard(errorLock());
    writeAll(STDERR_FILENO, whole);
}

void setStandardOutputSinkForTesting(ZVOutputSink sink) {
    std::lock_guard<std::mutex> guard(outputLock());
    outputSink() = std::move(sink);
}

std::string escapeJSONString(std::string_view text) { return quote(text, "\"\""); }

std::string jsonStringLiteral(std::string_view text) { return quote(text, "\"unknown\""); }

std::string prefixCharacters(std::string_view text, size_t maxCharacters) {
    size_t count = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (count == maxCharacters) break;
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t width = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + width > text.size()) width = text.size() - i;
        // Continuation bytes of a broken sequence stay with the character they follow.
        size_t j = i + 1;
        while (j < i + width && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
        i = j;
        ++count;
    }
    return std::string(text.substr(0, i));
}

}  // namespace corvessa
