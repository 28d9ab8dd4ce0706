#pragma once
// Reads the parent's command lines from a descriptor (standard input in the program): whole
// lines of valid UTF-8, trimmed, one at a time, until end of input, a read error or stop(). The
// text after the last newline counts as a line when the input ends.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa {

class ZVParentCommandReader {
public:
    // Longer lines than this are dropped whole: no command comes near it, and an endless line
    // must not grow the buffer without bound.
    static constexpr size_t lineLimit = 64 * 1024;
    static constexpr size_t chunkSize = 4096;

    ZVParentCommandReader(int fd, std::function<void(const std::string&)> onLine);
    ~ZVParentCommandReader();
    ZVParentCommandReader(const ZVParentCommandReader&) = delete;
    ZVParentCommandReader& operator=(const ZVParentCommandReader&) = delete;

    // Blocks on the calling thread until end of input, a read error, or stop().
    void run();
    // Makes run() return soon; callable from any thread.
    void stop();

    // Trims ASCII white space at both ends; nothing for text that is not valid UTF-8.
    static std::optional<std::string> decodeLine(std::string_view bytes);

private:
    int fd_;
    int wakeFd_;
    std::function<void(const std::string&)> onLine_;
};

}  // namespace corvessa
