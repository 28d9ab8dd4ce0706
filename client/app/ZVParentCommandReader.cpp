#include "client/app/ZVParentCommandReader.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <unicode/utf8.h>

namespace corvessa {

namespace {

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = int32_t(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 scalar;
        U8_NEXT(bytes, i, length, scalar);
        if (scalar < 0) return false;
    }
    return true;
}

}  // namespace

ZVParentCommandReader::ZVParentCommandReader(int fd, std::function<void(const std::string&)> onLine)
    : fd_(fd), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), onLine_(std::move(onLine)) {}

ZVParentCommandReader::~ZVParentCommandReader() {
    if (wakeFd_ >= 0) close(wakeFd_);
}

void ZVParentCommandReader::stop() {
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    ssize_t written = write(wakeFd_, &one, sizeof(one));
    (void)written;
}

std::optional<std::string> ZVParentCommandReader::decodeLine(std::string_view bytes) {
    if (!isValidUTF8(bytes)) return std::nullopt;
    size_t start = 0;
    size_t end = bytes.size();
    while (start < end && isTrimmed(bytes[start])) ++start;
    while (end > start && isTrimmed(bytes[end - 1])) --end;
    return std::string(bytes.substr(start, end - start));
}

void ZVParentCommandReader::run() {
    std::string pending;
    bool discarding = false;  // the rest of an over-long line is skipped up to its newline
    char chunk[chunkSize];
    while (true) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int ready = poll(fds, wakeFd_ >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (wakeFd_ >= 0 && (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t count = read(fd_, chunk, sizeof(chunk));
        if (count == 0) {
            // A last line without its newline is still a line.
            if (!discarding && !pending.empty()) {
                if (auto decoded = decodeLine(pending)) onLine_(*decoded);
            }
            return;
        }
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        pending.append(chunk, size_t(count));
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            bool drop = discarding || newline > lineLimit;
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            discarding = false;
            if (drop) continue;
            if (auto decoded = decodeLine(line)) onLine_(*decoded);
        }
        if (pending.size() > lineLimit) {
            pending.clear();
            discarding = true;
        }
    }
}

}  // namespace corvessa
