#include "host/media/ZVDefaultMicrophoneLease.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "session/ZVMicrophoneDeviceCatalog.h"
#include "host/media/ZVMicrophoneBridge.h"
#include "platform/FileSystem.h"
#include "platform/PropertyList.h"

namespace corvessa {

namespace {

constexpr size_t kUIDLimit = 1024;

bool isValidUID(const std::string& uid) {
    if (uid.empty() || uid.size() > kUIDLimit) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(uid.data());
    int32_t length = int32_t(uid.size());
    int32_t at = 0;
    while (at < length) {
        UChar32 scalar;
        U8_NEXT(bytes, at, length, scalar);
        if (scalar < 0 || u_charType(scalar) == U_CONTROL_CHAR) return false;
    }
    return true;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Every missing folder of the path, each made private to the user; existing ones are left as
// they are.
bool makePrivateFolders(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    for (size_t at = 1; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) {
            std::string prefix = path.substr(0, slash);
            if (::mkdir(prefix.c_str(), 0700) != 0) {
                struct stat info {};
                if (errno != EEXIST || ::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
            }
        }
        at = slash + 1;
    }
    return true;
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += size_t(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> defaultMicrophonePublicText(ZVDefaultMicrophoneStatus status) {
    switch (status) {
        case ZVDefaultMicrophoneStatus::none: return std::nullopt;
        case ZVDefaultMicrophoneStatus::active: return "active";
        case ZVDefaultMicrophoneStatus::restored: return "restored";
        case ZVDefaultMicrophoneStatus::userOverridden: return "user-overridden";
        default: return "unavailable";
    }
}

// --- the record ----------------------------------------------------------------------------

bool ZVDefaultMicrophoneLeaseRecord::isValid() const {
    return version == 1 && isValidUID(targetUID) && isValidUID(originalUID);
}

std::vector<uint8_t> ZVDefaultMicrophoneLeaseRecord::encode() const {
    auto plist = platform::PropertyList::dictionary();
    plist.set("version", platform::PropertyList::integer(version));
    plist.set("targetUID", platform::PropertyList::string(targetUID));
    plist.set("originalUID", platform::PropertyList::string(originalUID));
    return plist.encodeBinary();
}

std::optional<ZVDefaultMicrophoneLeaseRecord> ZVDefaultMicrophoneLeaseRecord::decode(std::span<const uint8_t> bytes) {
    try {
        auto plist = platform::PropertyList::decodeBinary(bytes);
        ZVDefaultMicrophoneLeaseRecord record;
        record.version = plist.at("version").asInt64();
        record.targetUID = plist.at("targetUID").asString();
        record.originalUID = plist.at("originalUID").asString();
        return record;
    } catch (const platform::PropertyListError&) {
        return std::nullopt;
    }
}

// --- the host's system operations ----------------------------------------------------------

ZVDefaultMicrophoneSystemOps ZVDefaultMicrophoneSystemOps::system() {
    auto inputs = [] { return ZVMicrophoneDeviceCatalog::load().physical; };
    ZVDefaultMicrophoneSystemOps ops;
    ops.findCableUID = [inputs]() -> std::optional<std::string> {
        for (const auto& device : inputs()) {
            if (isVirtualCableDevice(device.uid, device.name)) return device.uid;
        }
        return std::nullopt;
    };
    ops.currentDefaultUID = []() -> std::optional<std::string> {
        auto list = platform::listAudioDevices();
        if (!list || list->defaultInputUID.empty()) return std::nullopt;
        return list->defaultInputUID;
    };
    ops.setDefaultUID = [inputs](const std::string& uid) {
        for (const auto& device : inputs()) {
            if (device.uid == uid) return platform::setDefaultInputDevice(uid);
        }
        return false;
    };
    ops.endpointAvailable = [inputs](const std::string& uid) {
        for (const auto& device : inputs()) {
            if (device.uid == uid) return true;
        }
        return false;
    };
    ops.findFallbackUID = [inputs](const std::string& excluded) -> std::optional<std::string> {
        for (const auto& device : inputs()) {
            if (device.uid != excluded && !isVirtualCableDevice(device.uid, device.name)) return device.uid;
        }
        return std::nullopt;
    };
    return ops;
}

std::string defaultMicrophoneLeaseURL() {
    auto base = platform::userFolder(platform::UserFolder::applicationSupport);
    if (!base) base = platform::homeDirectory();
    if (!base) return "";
    return *base + (base->back() == '/' ? "" : "/") + "corvessa/device/default-microphone-lease.plist";
}

// --- the lease -----------------------------------------------------------------------------

ZVDefaultMicrophoneLease::ZVDefaultMicrophoneLease(ZVDefaultMicrophoneSystemOps ops, std::string journalURL)
    : ops_(std::move(ops)), journalURL_(std::move(journalURL)) {}

bool ZVDefaultMicrophoneLease::journalExists() const {
    struct stat info {};
    return !journalURL_.empty() && ::lstat(journalURL_.c_str(), &info) == 0;
}

std::optional<ZVDefaultMicrophoneLeaseRecord> ZVDefaultMicrophoneLease::readJournal() const {
    if (journalURL_.empty()) return std::nullopt;
    platform::FileDescriptor file(::open(journalURL_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > off_t(kJournalLimit)) {
        return std::nullopt;
    }
    // One byte more than the limit tells a file that grew meanwhile.
    std::vector<uint8_t> bytes(kJournalLimit + 1);
    size_t total = 0;
    while (total < bytes.size()) {
        ssize_t n = ::read(file.get(), bytes.data() + total, bytes.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        total += size_t(n);
    }
    if (total > kJournalLimit) return std::nullopt;
    bytes.resize(total);
    auto record = ZVDefaultMicrophoneLeaseRecord::decode(bytes);
    if (!record || !record->isValid()) return std::nullopt;
    return record;
}

bool ZVDefaultMicrophoneLease::writeJournal(const ZVDefaultMicrophoneLeaseRecord& record) const {
    if (journalURL_.empty()) return false;
    auto failed = [&] {
        ::unlink(journalURL_.c_str());
        return false;
    };
    const std::string folder = parentOf(journalURL_);
    if (!makePrivateFolders(folder)) return failed();
    std::vector<uint8_t> bytes;
    try {
        bytes = record.encode();
    } catch (const platform::PropertyListError&) {
        return failed();
    }
    if (bytes.size() > kJournalLimit) return false;
    // Written beside the journal and renamed over it, so a crash leaves the old or the new one.
    const std::string temporary = journalURL_ + ".partial-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    platform::FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) return failed();
    bool written = writeAll(file.get(), bytes) && ::fsync(file.get()) == 0;
    file.reset();
    if (!written || ::rename(temporary.c_str(), journalURL_.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return failed();
    }
    if (::chmod(journalURL_.c_str(), 0600) != 0) return failed();
    return true;
}

bool ZVDefaultMicrophoneLease::removeJournal() const {
    if (journalURL_.empty()) return true;
    return ::unlink(journalURL_.c_str()) == 0 || errno == ENOENT;
}

ZVDefaultMicrophoneStatus ZVDefaultMicrophoneLease::activate() {
    std::lock_guard<std::mutex> guard(lock_);
    if (record_ && ops_.currentDefaultUID() == record_->targetUID) return ZVDefaultMicrophoneStatus::active;
    auto cable = ops_.findCableUID();
    if (!cable) return ZVDefaultMicrophoneStatus::unavailable;
    auto original = ops_.currentDefaultUID();
    if (!original) return ZVDefaultMicrophoneStatus::unavailable;
    ZVDefaultMicrophoneLeaseRecord record{1, *cable, *original};
    // The journal comes first: without it the system setting is not touched.
    if (!record.isValid() || !writeJournal(record)) return ZVDefaultMicrophoneStatus::failed;
    record_ = record;
    if (ops_.setDefaultUID(*cable) && ops_.currentDefaultUID() == *cable) return ZVDefaultMicrophoneStatus::active;
    // A rollback that did not take leaves the lease outstanding.
    if (ops_.setDefaultUID(*original) && ops_.currentDefaultUID() == *original && removeJournal()) record_.reset();
    return ZVDefaultMicrophoneStatus::failed;
}

ZVDefaultMicrophoneStatus ZVDefaultMicrophoneLease::restore() {
    std::lock_guard<std::mutex> guard(lock_);
    return restoreLocked();
}

ZVDefaultMicrophoneStatus ZVDefaultMicrophoneLease::restoreLocked() {
    if (!record_) {
        auto read = readJournal();
        if (!read) return journalExists() ? ZVDefaultMicrophoneStatus::failed : ZVDefaultMicrophoneStatus::none;
        record_ = read;
    }
    auto current = ops_.currentDefaultUID();
    if (!current) return ZVDefaultMicrophoneStatus::failed;
    if (*current != record_->targetUID) {
        // The user chose another default input: it stays.
        if (!removeJournal()) return ZVDefaultMicrophoneStatus::failed;
        record_.reset();
        return ZVDefaultMicrophoneStatus::userOverridden;
    }
    bool original = ops_.endpointAvailable(record_->originalUID);
    std::optional<std::string> device = original ? std::optional<std::string>(record_->originalUID)
                                                 : ops_.findFallbackUID(record_->targetUID);
    if (!device) return ZVDefaultMicrophoneStatus::failed;
    if (!ops_.setDefaultUID(*device) || ops_.currentDefaultUID() != *device) return ZVDefaultMicrophoneStatus::failed;
    if (!removeJournal()) return ZVDefaultMicrophoneStatus::failed;
    record_.reset();
    return original ? ZVDefaultMicrophoneStatus::restored : ZVDefaultMicrophoneStatus::userOverridden;
}

ZVDefaultMicrophoneStatus ZVDefaultMicrophoneLease::recover() {
    std::lock_guard<std::mutex> guard(lock_);
    auto read = readJournal();
    if (!read) return journalExists() ? ZVDefaultMicrophoneStatus::failed : ZVDefaultMicrophoneStatus::none;
    record_ = read;
    return restoreLocked();
}

bool ZVDefaultMicrophoneLease::isDefaultStillTarget() {
    std::lock_guard<std::mutex> guard(lock_);
    return record_ && ops_.currentDefaultUID() == record_->targetUID;
}

bool ZVDefaultMicrophoneLease::hasOutstandingLease() {
    std::lock_guard<std::mutex> guard(lock_);
    return record_.has_value() || journalExists();
}

}  // namespace corvessa
