#include "platform/FileSystem.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

namespace corvessa::platform {

void FileDescriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int renameNoReplace(int fromDirectory, const std::string& fromName, int toDirectory, const std::string& toName) {
    if (::renameat2(fromDirectory, fromName.c_str(), toDirectory, toName.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
}

int renameReplacing(int fromDirectory, const std::string& fromName, int toDirectory, const std::string& toName) {
    if (::renameat(fromDirectory, fromName.c_str(), toDirectory, toName.c_str()) == 0) return 0;
    return errno;
}

int lockExclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int unlock(int fd) {
    while (::flock(fd, LOCK_UN) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::optional<std::string> homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd entry{};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir && found->pw_dir[0] == '/') return std::string(found->pw_dir);
    return std::nullopt;
}

std::optional<std::string> resolveThroughExistingAncestor(const std::string& path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::string existing = path;
    std::string missing;
    for (;;) {
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(existing.c_str(), nullptr), &std::free);
        if (resolved) {
            std::string result(resolved.get());
            if (!missing.empty()) result += (result == "/" ? "" : "/") + missing;
            return result;
        }
        size_t slash = existing.find_last_of('/');
        if (slash == std::string::npos || existing == "/") return path;
        std::string last = existing.substr(slash + 1);
        existing = slash == 0 ? "/" : existing.substr(0, slash);
        if (!last.empty()) missing = missing.empty() ? last : last + "/" + missing;
    }
}

std::optional<std::string> userFolder(UserFolder folder) {
    const char* variable = nullptr;
    const char* fallback = nullptr;
    switch (folder) {
        case UserFolder::applicationSupport: variable = "XDG_DATA_HOME"; fallback = ".local/share"; break;
        case UserFolder::caches: variable = "XDG_CACHE_HOME"; fallback = ".cache"; break;
        case UserFolder::preferences: variable = "XDG_CONFIG_HOME"; fallback = ".config"; break;
    }
    std::string base;
    if (const char* value = std::getenv(variable); value && value[0] == '/') {
        base = value;
    } else {
        auto home = homeDirectory();
        if (!home) return std::nullopt;
        base = *home + (home->back() == '/' ? "" : "/") + fallback;
    }
    return resolveThroughExistingAncestor(base);
}

}  // namespace corvessa::platform
