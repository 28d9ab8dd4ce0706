#include "files/storage/ZVRootedDirectory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "platform/DispatchQueue.h"

namespace corvessa {

namespace {

constexpr int kFolderOpenFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr int kFileCreateFlags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr int kFileReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr size_t kReadChunkBytes = 65536;
// 1970-01-01 as a Windows file time.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;

struct stat statDescriptor(int fd) {
    struct stat status{};
    if (::fstat(fd, &status) != 0) throwErrno();
    return status;
}

}  // namespace

ZVRootedDirectory::ZVRootedDirectory(int descriptor, ZVRootedIdentity identity, Pointer parent,
                                     std::optional<std::string> component)
    : descriptor_(descriptor), identity_(identity), parent_(std::move(parent)), component_(std::move(component)) {}

ZVRootedDirectory::~ZVRootedDirectory() {
    ::close(descriptor_);
    // Release the parents one after the other: a deep chain must not recurse once per level.
    Pointer next = std::move(parent_);
    while (next && next.use_count() == 1) {
        Pointer above = std::move(next->parent_);
        next.reset();
        next = std::move(above);
    }
}

ZVRootedDirectory::Pointer ZVRootedDirectory::make(int descriptor, Pointer parent, std::optional<std::string> component) {
    struct stat status{};
    if (::fstat(descriptor, &status) != 0 || !S_ISDIR(status.st_mode)) {
        ::close(descriptor);
        throwPosix(ZVPosixCode::notDirectory);
    }
    return Pointer(new ZVRootedDirectory(descriptor, ZVRootedIdentity::fromStat(status), std::move(parent),
                                         std::move(component)));
}

ZVRootedDirectory::Pointer ZVRootedDirectory::openAbsolutePath(std::string_view path, bool create) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos)
        throwPosix(ZVPosixCode::invalidArgument);
    int fd = ::open("/", kFolderOpenFlags);
    if (fd < 0) throwErrno();
    Pointer folder = make(fd, nullptr, std::nullopt);
    if (path == "/") return folder;
    for (const std::string& component : splitRootedPathComponents(path.substr(1)))
        folder = folder->openChild(component, create);
    return folder;
}

ZVRootedDirectory::Pointer ZVRootedDirectory::openChild(std::string_view name, bool create) const {
    verifyAncestry();
    return openChildUnchecked(name, create);
}

ZVRootedDirectory::Pointer ZVRootedDirectory::openOrMakeChildUnflushed(std::string_view name) const {
    verifyAncestry();
    return openChildUnchecked(name, true, false);
}

ZVRootedDirectory::Pointer ZVRootedDirectory::openChildUnchecked(std::string_view name, bool create,
                                                                 bool flushCreation) const {
    std::string component = singleRootedComponent(name);
    if (!entryIdentity(component) && create) {
        // Another thread or program making the same folder meanwhile is as good: it is opened
        // and checked below like one that was there.
        if (::mkdirat(descriptor_, component.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) throwErrno();
        if (flushCreation) sync();
    }
    auto seen = entryIdentity(component);
    if (!seen || !seen->isDirectory()) throwPosix(ZVPosixCode::noEntry);
    int fd = ::openat(descriptor_, component.c_str(), kFolderOpenFlags);
    if (fd < 0) throwErrno();
    Pointer child = make(fd, self(), component);
    if (child->identity() != *seen) throwPosix(ZVPosixCode::stale);
    return child;
}

ZVRootedDirectory::Pointer ZVRootedDirectory::makeDirectory(std::string_view name) const {
    std::string component = singleRootedComponent(name);
    verifyAncestry();
    if (::mkdirat(descriptor_, component.c_str(), kPrivateFolderMode) != 0) throwErrno();
    Pointer child = openChild(component, false);
    sync();
    return child;
}

void ZVRootedDirectory::verifyAncestry() const {
    // Checked from the top of the chain down, every call, nothing cached.
    verifyAncestries(*this, *this);
}

void ZVRootedDirectory::verifyAncestries(const ZVRootedDirectory& first, const ZVRootedDirectory& second) {
    // The first chain from the top down, then what the second holds below the folder they share.
    std::vector<const ZVRootedDirectory*> chain;
    for (const ZVRootedDirectory* folder = &first; folder->parent_; folder = folder->parent_.get()) chain.push_back(folder);
    std::reverse(chain.begin(), chain.end());
    const size_t firstLength = chain.size();
    auto shared = [&](const ZVRootedDirectory* folder) {
        return folder == &first || std::find(chain.begin(), chain.begin() + ptrdiff_t(firstLength), folder) !=
                                       chain.begin() + ptrdiff_t(firstLength);
    };
    std::vector<const ZVRootedDirectory*> below;
    for (const ZVRootedDirectory* folder = &second; folder->parent_ && !shared(folder); folder = folder->parent_.get())
        below.push_back(folder);
    chain.insert(chain.end(), below.rbegin(), below.rend());
    for (const ZVRootedDirectory* folder : chain) {
        auto seen = folder->parent_->componentIdentity(*folder->component_);
        if (!seen || *seen != folder->identity_) throwPosix(ZVPosixCode::stale);
    }
}

std::optional<ZVRootedIdentity> ZVRootedDirectory::entryIdentity(std::string_view name) const {
    return componentIdentity(singleRootedComponent(name));
}

std::optional<ZVRootedIdentity> ZVRootedDirectory::componentIdentity(const std::string& component) const {
    struct stat status{};
    if (::fstatat(descriptor_, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throwErrno();
    }
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) throwPosix(ZVPosixCode::loop);
    return ZVRootedIdentity::fromStat(status);
}

std::pair<ZVRootedDirectory::Pointer, std::string> ZVRootedDirectory::openParentOf(std::string_view relativePath) const {
    auto components = splitRootedPathComponents(relativePath);
    Pointer folder = self();
    // Each folder on the way is opened against the identity its parent shows, and the whole
    // chain is checked once at the end: checking it again at every level made an open cost the
    // square of its depth.
    for (size_t i = 0; i + 1 < components.size(); ++i) folder = folder->openChildUnchecked(components[i], false);
    folder->verifyAncestry();
    return {folder, std::move(components.back())};
}

std::optional<ZVRootedIdentity> ZVRootedDirectory::identityAtRelativePath(std::string_view relativePath) const {
    try {
        auto [folder, leaf] = openParentOf(relativePath);
        return folder->entryIdentity(leaf);
    } catch (const ZVPosixError& error) {
        if (error.code() == ZVPosixCode::noEntry) return std::nullopt;
        throw;
    }
}

platform::FileDescriptor ZVRootedDirectory::openFile(std::string_view name, bool create, bool requirePrivate) const {
    std::string component = singleRootedComponent(name);
    verifyAncestry();
    int raw = create ? ::openat(descriptor_, component.c_str(), kFileCreateFlags, kPrivateFileMode)
                     : ::openat(descriptor_, component.c_str(), kFileReadFlags);
    if (raw < 0) throwErrno();
    platform::FileDescriptor fd(raw);
    struct stat status{};
    bool acceptable = ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode);
    if (acceptable && requirePrivate) acceptable = status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
    if (acceptable) {
        auto seen = entryIdentity(component);  // its errors propagate; the descriptor closes on the way out
        acceptable = seen && *seen == ZVRootedIdentity::fromStat(status);
    }
    if (!acceptable) throwPosix(ZVPosixCode::invalidArgument);
    return fd;
}

ZVRootedDirectory::FileContents ZVRootedDirectory::readFile(std::string_view name, uint64_t limit,
                                                            bool requirePrivate) const {
    platform::FileDescriptor fd = openFile(name, false, requirePrivate);
    FileContents contents{{}, ZVRootedIdentity::fromStat(statDescriptor(fd.get()))};
    uint8_t chunk[kReadChunkBytes];
    for (;;) {
        ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) continue;
            throwErrno();
        }
        if (count == 0) break;
        // Checked before the buffer grows: an oversized file costs at most one chunk more.
        if (limit - contents.bytes.size() < uint64_t(count)) throwPosix(ZVPosixCode::fileTooLarge);
        contents.bytes.insert(contents.bytes.end(), chunk, chunk + count);
    }
    return contents;
}

void ZVRootedDirectory::createFile(std::string_view name, ZVByteView bytes) const {
    platform::FileDescriptor fd = openFile(name, true, false);
    try {
        writeAll(bytes, fd.get());
        if (::fsync(fd.get()) != 0) throwErrno();
    } catch (...) {
        // The file this call made and could not fill (a full disk) does not stay behind.
        fd.reset();
        ::unlinkat(descriptor_, singleRootedComponent(name).c_str(), 0);
        throw;
    }
    fd.reset();
    sync();
}

void ZVRootedDirectory::writeAll(ZVByteView bytes, int descriptor) {
    size_t written = 0;
    while (written < bytes.size()) {
        errno = 0;
        ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throwErrno();
        written += size_t(count);
    }
}

void ZVRootedDirectory::sync() const {
    if (::fsync(descriptor_) != 0) throwErrno();
}

void ZVRootedDirectory::removeEntry(std::string_view name, const ZVRootedIdentity& expected, bool recursive) const {
    removeEntryUnflushed(name, expected, recursive);
    sync();
}

void ZVRootedDirectory::removeEntryUnflushed(std::string_view name, const ZVRootedIdentity& expected,
                                             bool recursive) const {
    std::string component = singleRootedComponent(name);
    verifyAncestry();
    auto seen = entryIdentity(component);
    if (!seen || *seen != expected) throwPosix(ZVPosixCode::stale);
    if (seen->isDirectory() && recursive) {
        Pointer child = openChild(component, false);
        for (const std::string& inner : child->listNames()) {
            struct stat status{};
            if (::fstatat(child->descriptor_, inner.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) throwPosix(ZVPosixCode::stale);
                throwErrno();
            }
            if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))
                child->removeEntryUnflushed(inner, ZVRootedIdentity::fromStat(status), true);
            else
                child->unlinkSpecialEntry(inner);
        }
    }
    verifyAncestry();
    if (::unlinkat(descriptor_, component.c_str(), seen->isDirectory() ? AT_REMOVEDIR : 0) != 0) throwErrno();
}

void ZVRootedDirectory::removeEmptyFolderUnflushed(std::string_view name, const ZVRootedIdentity& expected) const {
    std::string component = singleRootedComponent(name);
    verifyAncestry();
    auto seen = entryIdentity(component);
    if (!seen || *seen != expected || !seen->isDirectory()) throwPosix(ZVPosixCode::stale);
    // rmdir removes nothing but an empty folder, so nothing anyone put in it can be lost.
    if (::unlinkat(descriptor_, component.c_str(), AT_REMOVEDIR) != 0) throwErrno();
}

void ZVRootedDirectory::releaseRemoved(std::vector<Pointer> folders) noexcept {
    static std::atomic<int> pending{0};
    constexpr int kMaximumPending = 64;
    if (folders.empty()) return;
    if (pending.fetch_add(1) >= kMaximumPending) {
        pending.fetch_sub(1);
        return;  // released here, on the way out
    }
    try {
        // Never destroyed: a release may still be queued while the process exits.
        static const auto* queue =
            new std::shared_ptr<platform::DispatchQueue>(platform::DispatchQueue::serial("com.corvessa.folder-release"));
        auto held = std::make_shared<std::vector<Pointer>>(std::move(folders));
        (*queue)->async([held] {
            held->clear();
            pending.fetch_sub(1);
        });
    } catch (...) {
        pending.fetch_sub(1);
    }
}

void ZVRootedDirectory::unlinkSpecialEntry(const std::string& name) const {
    // A link, FIFO, socket or device inside a folder being removed: unlinking removes the entry
    // itself and never reaches what it points at.
    verifyAncestry();
    struct stat status{};
    if (::fstatat(descriptor_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) throwErrno();
    if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) throwPosix(ZVPosixCode::stale);
    if (::unlinkat(descriptor_, name.c_str(), 0) != 0) throwErrno();
}

std::vector<std::string> ZVRootedDirectory::listNames() const {
    int duplicate = ::dup(descriptor_);
    if (duplicate < 0) throwErrno();
    DIR* stream = ::fdopendir(duplicate);
    if (!stream) {
        int saved = errno;
        ::close(duplicate);
        throw posixErrorFromErrno(saved);
    }
    ::rewinddir(stream);
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* entry = ::readdir(stream)) {
        std::string_view entryName(entry->d_name);
        if (entryName != "." && entryName != "..") names.emplace_back(entryName);
        errno = 0;
    }
    int saved = errno;
    ::closedir(stream);
    if (saved != 0) throw posixErrorFromErrno(saved);
    std::sort(names.begin(), names.end());
    return names;
}

platform::FileDescriptor ZVRootedDirectory::setModificationTime(std::string_view name, const ZVRootedIdentity& expected,
                                                                uint64_t fileTime) const {
    if (fileTime <= kUnixEpochFileTime) return {};
    std::string component = singleRootedComponent(name);
    verifyAncestry();
    if (entryIdentity(component) != expected) throwPosix(ZVPosixCode::stale);
    int raw = ::openat(descriptor_, component.c_str(), kFileReadFlags);
    if (raw < 0) throwErrno();
    platform::FileDescriptor fd(raw);
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0 || ZVRootedIdentity::fromStat(status) != expected)
        throwPosix(ZVPosixCode::stale);
    stampModificationTime(fd.get(), fileTime);
    verifyAncestry();
    if (entryIdentity(component) != expected) throwPosix(ZVPosixCode::stale);
    return fd;
}

void ZVRootedDirectory::stampModificationTime(int descriptor, uint64_t fileTime) {
    if (fileTime <= kUnixEpochFileTime) return;
    uint64_t sinceEpoch = fileTime - kUnixEpochFileTime;
    struct timespec times[2] = {
        {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
        {.tv_sec = time_t(sinceEpoch / 10000000), .tv_nsec = long(sinceEpoch % 10000000) * 100},
    };
    if (::futimens(descriptor, times) != 0) throwErrno();
}

std::string ZVRootedDirectory::path() const {
    if (!parent_) return "/";
    std::vector<const std::string*> components;
    for (const ZVRootedDirectory* folder = this; folder->parent_; folder = folder->parent_.get())
        components.push_back(&*folder->component_);
    std::string text;
    for (auto it = components.rbegin(); it != components.rend(); ++it) text += "/" + **it;
    return text;
}

std::vector<ZVRootedIdentity> ZVRootedDirectory::ancestry() const {
    std::vector<ZVRootedIdentity> identities;
    for (const ZVRootedDirectory* folder = this; folder; folder = folder->parent_.get()) identities.push_back(folder->identity_);
    std::reverse(identities.begin(), identities.end());
    return identities;
}

std::recursive_mutex& rootedLock() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

}  // namespace corvessa
