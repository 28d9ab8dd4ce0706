#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <array>
#include <mutex>

#include <dirent.h>
#include <glib.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/Errno.h"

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

std::optional<std::string> removableVolumesFolder() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd entry{};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    std::string user;
    if (found && found->pw_name) user = found->pw_name;
    if (user.empty()) {
        if (const char* name = std::getenv("USER")) user = name;
    }
    if (user.empty() || user.find('/') != std::string::npos || user == "." || user == "..") return std::nullopt;
    return "/media/" + user;
}

std::optional<std::string> resolveThroughExistingAncestor(const std::string& path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    // Mostly asked for a new file in a folder that exists: the folder is resolved, and a leaf
    // that is absent, or there and no link, is appended as it is, as the walk below would.
    if (size_t slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
        const std::string leaf = path.substr(slash + 1);
        if (!leaf.empty() && leaf != "." && leaf != "..") {
            std::unique_ptr<char, decltype(&std::free)> folder(::realpath(path.substr(0, slash).c_str(), nullptr),
                                                               &std::free);
            struct stat status {};
            if (folder) {
                std::string result(folder.get());
                result += (result == "/" ? "" : "/") + leaf;
                if (::lstat(result.c_str(), &status) == 0 ? !S_ISLNK(status.st_mode) : errno == ENOENT) return result;
            }
        }
    }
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

std::optional<std::string> standardFolder(StandardFolder folder) {
    static std::once_flag once;
    static std::array<std::optional<std::string>, 5> folders;
    std::call_once(once, [] {
        struct Known {
            GUserDirectory directory;
            const char* fallback;
        };
        static const Known known[] = {
            {G_USER_DIRECTORY_DESKTOP, "Desktop"},   {G_USER_DIRECTORY_DOCUMENTS, "Documents"},
            {G_USER_DIRECTORY_DOWNLOAD, "Downloads"}, {G_USER_DIRECTORY_PICTURES, "Pictures"},
            {G_USER_DIRECTORY_VIDEOS, "Movies"},
        };
        auto home = homeDirectory();
        for (size_t i = 0; i < folders.size(); ++i) {
            std::string path;
            if (const gchar* named = g_get_user_special_dir(known[i].directory); named && named[0] == '/') {
                path = named;
            } else if (home) {
                path = *home + (home->back() == '/' ? "" : "/") + known[i].fallback;
            } else {
                continue;
            }
            folders[i] = resolveThroughExistingAncestor(path);
        }
    });
    return folders[size_t(folder)];
}

// --- browsing and file operations (macOS numbering) --------------------------------------------

namespace {

int lastError() { return portableErrno(errno); }

// "/a/b" gives "/a" and "b"; false for "/" or a path without a usable last name.
bool splitParent(const std::string& path, std::string& parent, std::string& name) {
    if (path.empty() || path[0] != '/') return false;
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    name = path.substr(slash + 1, end - slash - 1);
    parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    return !name.empty() && name != "." && name != "..";
}

FileDescriptor openFolderAt(int directory, const char* name, bool followLinks) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    return FileDescriptor(::openat(directory, name, flags));
}

// Hands each name of an open folder but "." and ".." to `visit`, from the start, with the folder's
// descriptor; the descriptor given is taken and closed. The first error of the reading or of a
// visit (nonzero stops it).
int visitFolder(int descriptor, const std::function<int(int folder, const char* name)>& visit) {
    DIR* listing = ::fdopendir(descriptor);
    if (!listing) {
        int error = lastError();
        ::close(descriptor);
        return error;
    }
    ::rewinddir(listing);
    int folder = ::dirfd(listing);
    int error = 0;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) error = lastError();
            break;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        error = visit(folder, entry->d_name);
        if (error != 0) break;
    }
    ::closedir(listing);
    return error;
}

// The names in an open folder (without "." and ".."); the descriptor stays open and unmoved.
int folderNames(int directory, std::vector<std::string>& names) {
    int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return lastError();
    return visitFolder(copy, [&](int, const char* name) {
        names.emplace_back(name);
        return 0;
    });
}

int removeAt(int directory, const char* name) {
    struct stat status {};
    if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    if (!S_ISDIR(status.st_mode)) return ::unlinkat(directory, name, 0) == 0 ? 0 : lastError();
    FileDescriptor folder = openFolderAt(directory, name, false);
    if (!folder.valid()) return lastError();
    std::vector<std::string> names;
    if (int error = folderNames(folder.get(), names)) return error;
    for (const auto& child : names) {
        if (int error = removeAt(folder.get(), child.c_str())) return error;
    }
    return ::unlinkat(directory, name, AT_REMOVEDIR) == 0 ? 0 : lastError();
}

int copyContents(int from, int to) {
    bool plain = false;  // copy_file_range refused: plain reads and writes from here on
    std::vector<char> buffer;
    for (;;) {
        if (!plain) {
            ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, size_t(1) << 30, 0);
            if (copied > 0) continue;
            if (copied == 0) return 0;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return lastError();
            plain = true;
            buffer.resize(size_t(1) << 20);
        }
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got == 0) return 0;
        if (got < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        for (ssize_t written = 0; written < got;) {
            ssize_t n = ::write(to, buffer.data() + written, size_t(got - written));
            if (n < 0) {
                if (errno == EINTR) continue;
                return lastError();
            }
            written += n;
        }
    }
}

void copyTimes(int fd, const struct stat& status) {
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    ::futimens(fd, times);
}

// Copies one entry; created tells the caller whether the target now exists because of us.
int copyAt(int fromDirectory, const char* fromName, int toDirectory, const char* toName, bool& created) {
    created = false;
    struct stat status {};
    if (::fstatat(fromDirectory, fromName, &status, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    if (S_ISLNK(status.st_mode)) {
        std::vector<char> target(size_t(std::max<off_t>(status.st_size, 0)) + 1);
        for (;;) {
            ssize_t n = ::readlinkat(fromDirectory, fromName, target.data(), target.size());
            if (n < 0) return lastError();
            if (size_t(n) < target.size()) {
                target[size_t(n)] = '\0';
                break;
            }
            target.resize(target.size() * 2);
        }
        if (::symlinkat(target.data(), toDirectory, toName) != 0) return lastError();
        created = true;
        return 0;
    }
    if (S_ISREG(status.st_mode)) {
        // Non-blocking, so that a FIFO swapped in after the check cannot hold the copy.
        FileDescriptor in(::openat(fromDirectory, fromName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!in.valid()) return lastError();
        struct stat opened {};
        if (::fstat(in.get(), &opened) != 0) return lastError();
        if (!S_ISREG(opened.st_mode) || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
            return portableErrno(EINVAL);
        }
        FileDescriptor out(::openat(toDirectory, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) return lastError();
        created = true;
        if (int error = copyContents(in.get(), out.get())) return error;
        if (::fchmod(out.get(), opened.st_mode & 07777) != 0) return lastError();
        copyTimes(out.get(), opened);
        return 0;
    }
    if (S_ISDIR(status.st_mode)) {
        if (::mkdirat(toDirectory, toName, 0700) != 0) return lastError();
        created = true;
        FileDescriptor from = openFolderAt(fromDirectory, fromName, false);
        if (!from.valid()) return lastError();
        FileDescriptor to = openFolderAt(toDirectory, toName, false);
        if (!to.valid()) return lastError();
        std::vector<std::string> names;
        if (int error = folderNames(from.get(), names)) return error;
        for (const auto& name : names) {
            bool childCreated = false;
            // What a child made is removed with the whole copy by the caller.
            if (int error = copyAt(from.get(), name.c_str(), to.get(), name.c_str(), childCreated)) return error;
        }
        if (::fchmod(to.get(), status.st_mode & 07777) != 0) return lastError();
        copyTimes(to.get(), status);
        return 0;
    }
    return portableErrno(EINVAL);  // a FIFO, socket or device is never opened
}

bool isSameOrBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

uint64_t saturatingProduct(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace

int listFolder(const std::string& path, const std::function<bool(std::string_view name)>& include,
               std::vector<FolderItem>& items) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastError();
    int error = visitFolder(fd, [&](int directory, const char* name) {
        if (include && !include(name)) return 0;
        struct stat status {};
        if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
        FolderItem item;
        item.name.assign(name);
        item.symbolicLink = S_ISLNK(status.st_mode);
        item.directory = S_ISDIR(status.st_mode);
        if (item.symbolicLink) {
            struct stat target {};
            item.directory = ::fstatat(directory, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        }
        item.size = int64_t(status.st_size);
        item.modifiedSeconds = int64_t(status.st_mtim.tv_sec);
        item.modifiedNanoseconds = int64_t(status.st_mtim.tv_nsec);
        items.push_back(std::move(item));
        return 0;
    });
    if (error != 0) items.clear();
    return error;
}

int listFolderNames(const std::string& path, std::vector<std::string>& names) {
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return lastError();
    return folderNames(folder.get(), names);
}

std::optional<VolumeCapacity> volumeCapacity(const std::string& path) {
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0) return std::nullopt;
    VolumeCapacity capacity;
    capacity.freeBytes = saturatingProduct(uint64_t(volume.f_bavail), uint64_t(volume.f_frsize));
    capacity.totalBytes = saturatingProduct(uint64_t(volume.f_blocks), uint64_t(volume.f_frsize));
    return capacity;
}

int resolveExistingPath(const std::string& path, std::string& resolved) {
    std::unique_ptr<char, decltype(&std::free)> result(::realpath(path.c_str(), nullptr), &std::free);
    if (!result) return lastError();
    resolved.assign(result.get());
    return 0;
}

bool isFolder(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

int makeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : lastError(); }

int makeFolders(const std::string& path) {
    if (path.empty() || path[0] != '/') return portableErrno(EINVAL);
    // Mostly asked for a folder that is there already (once per received chunk): one look.
    if (isFolder(path)) return 0;
    size_t at = 1;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) {
            std::string prefix = path.substr(0, slash);
            if (::mkdir(prefix.c_str(), 0777) != 0) {
                if (errno != EEXIST) return lastError();
                if (!isFolder(prefix)) return portableErrno(EEXIST);
            }
        }
        at = slash + 1;
    }
    return 0;
}

int copyItemNoReplace(const std::string& from, const std::string& to) {
    std::string fromParent, fromName, toParent, toName;
    if (!splitParent(from, fromParent, fromName) || !splitParent(to, toParent, toName)) return portableErrno(EINVAL);
    // A folder copied into itself would find its own copy while it lists itself, without end.
    std::string resolvedFrom, resolvedTarget;
    if (resolveExistingPath(from, resolvedFrom) == 0 && isFolder(resolvedFrom) &&
        resolveExistingPath(toParent, resolvedTarget) == 0 && isSameOrBelow(resolvedTarget, resolvedFrom)) {
        return portableErrno(EINVAL);
    }
    FileDescriptor fromFolder(::open(fromParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fromFolder.valid()) return lastError();
    FileDescriptor toFolder(::open(toParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!toFolder.valid()) return lastError();
    bool created = false;
    int error = copyAt(fromFolder.get(), fromName.c_str(), toFolder.get(), toName.c_str(), created);
    if (error != 0 && created) removeAt(toFolder.get(), toName.c_str());
    return error;
}

int moveItemNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EXDEV) return lastError();
    if (int error = copyItemNoReplace(from, to)) return error;
    return removeItem(from);
}

int removeItem(const std::string& path) {
    std::string parent, name;
    if (!splitParent(path, parent, name)) return portableErrno(EINVAL);
    FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return lastError();
    return removeAt(folder.get(), name.c_str());
}

}  // namespace corvessa::platform
