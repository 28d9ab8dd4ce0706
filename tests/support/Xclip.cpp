#include "support/Xclip.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace corvessa::testing {

bool xclipAvailable() { return std::system("command -v xclip >/dev/null 2>&1") == 0; }

bool xclipCopy(const std::string& display, const std::string& bytes, const std::string& target) {
    char path[] = "/tmp/corvessa-xclip-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return false;
    ::close(fd);
    std::ofstream(path, std::ios::binary) << bytes;
    // xclip returns once it owns the selection; its child keeps serving it.
    std::string command = "DISPLAY=" + display + " xclip -selection clipboard -i -t '" + target + "' " + path +
                          " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    ::unlink(path);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> xclipPaste(const std::string& display, const std::string& target) {
    std::string command = "DISPLAY=" + display + " xclip -selection clipboard -o -t '" + target + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
    int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

}  // namespace corvessa::testing
