#include "files/storage/ZVMacTransferJournal.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Hex.h"
#include "common/LittleEndian.h"
#include "files/storage/ZVRootedLease.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "platform/Crypto.h"
#include "platform/DispatchQueue.h"
#include "platform/FileSystem.h"
#include "platform/PropertyList.h"
#include "platform/Uuid.h"

namespace corvessa {

using platform::PropertyList;

// One constant in both programs: retirement states sealed by either one open in the other.
constexpr char kRetirementLabelBytes[] = "corvessa.transfer-journal.retire.v1";
static_assert(sizeof kRetirementLabelBytes == 36);
const std::string_view kJournalRetirementLabel(kRetirementLabelBytes, sizeof kRetirementLabelBytes);

namespace {

constexpr char kMagic[] = "ZVMJ";
constexpr uint16_t kRecordVersion = 1;
constexpr size_t kHeaderBytes = 30;
constexpr size_t kTransferIDBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr size_t kSealedOverhead = platform::kAesGcmNonceBytes + platform::kAesGcmTagBytes;  // 28
constexpr uint64_t kRecordReadLimit = ZVMacTransferJournal::maximumPlaintextBytes + kHeaderBytes + kSealedOverhead + 4;
constexpr uint64_t kStateReadLimit = ZVMacTransferJournal::maximumPlaintextBytes + kSealedOverhead + 4;
constexpr size_t kMaximumScopeBytes = 256;
constexpr uint64_t kClipboardCancelledReason = 9;
constexpr size_t kBindingBytes = kHeaderBytes + platform::kAesGcmNonceBytes;  // 42
constexpr size_t kFrameLengthBytes = 4;
// A progress log may grow to twice its record's size, and at least this far, before the record
// is written whole again: the whole writes stay a fixed share of the changes.
constexpr uint64_t kMinimumLogLimit = 64 << 10;
constexpr uint64_t kLogReadLimit = 2 * ZVMacTransferJournal::maximumPlaintextBytes;

constexpr const char* kTransferStates[] = {
    "offeringManifest", "awaitingAccept", "transferring", "paused",   "awaitingConflict", "verifying",
    "committing",       "awaitingVerifiedAck", "completed", "failed", "cancelled",        "waitingReconnect",
};

// Key files this process has flushed, by device and inode; shared by every journal.
std::mutex flushedKeyFilesLock;
std::set<std::pair<int32_t, uint64_t>> flushedKeyFiles;

// Lets a replaced record go off the writer's thread. Dropping the last hold on it frees its
// blocks, and on a disk mounted with online discard that waits for the trim; the writer has
// already flushed the folder and need not wait. Past kMaximumPendingReleases held at once (a
// stalled disk), or when the release thread cannot be had, the writer lets go itself: the
// record is written either way, and descriptors cannot pile up.
constexpr int kMaximumPendingReleases = 64;
std::atomic<int> pendingReleases{0};

void releaseReplaced(platform::FileDescriptor replaced) noexcept {
    if (!replaced.valid()) return;
    if (pendingReleases.fetch_add(1) >= kMaximumPendingReleases) {
        pendingReleases.fetch_sub(1);
        return;  // closed here, on the way out
    }
    try {
        // Never destroyed: a release may still be queued while the process exits.
        static const auto* queue = new std::shared_ptr<platform::DispatchQueue>(
            platform::DispatchQueue::serial("com.corvessa.journal-release"));
        auto held = std::make_shared<platform::FileDescriptor>(std::move(replaced));
        (*queue)->async([held] {
            held->reset();
            pendingReleases.fetch_sub(1);
        });
    } catch (...) {
        pendingReleases.fetch_sub(1);
    }
}

bool keyFileFlushed(const ZVRootedIdentity& identity) {
    std::lock_guard guard(flushedKeyFilesLock);
    return flushedKeyFiles.count({identity.device, identity.inode}) != 0;
}

void markKeyFileFlushed(const ZVRootedIdentity& identity) {
    std::lock_guard guard(flushedKeyFilesLock);
    flushedKeyFiles.insert({identity.device, identity.inode});
}

uint64_t systemSeconds() {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return seconds.count() > 0 ? uint64_t(seconds.count()) : 0;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string lastComponentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& folder, std::string_view name) {
    return folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + std::string(name);
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

ZVByteView bytesOf(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

ZVBytes concat(ZVByteView a, ZVByteView b) {
    ZVBytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// nonce + ciphertext + tag under a fresh random nonce, into box (kSealedOverhead + plaintext bytes).
void sealCombinedInto(ZVByteView key, ZVByteView additionalData, ZVByteView plaintext, uint8_t* box) {
    platform::secureRandomBytes(std::span<uint8_t>(box, platform::kAesGcmNonceBytes));
    uint8_t* ciphertext = box + platform::kAesGcmNonceBytes;
    platform::aesGcmSeal(key, ZVByteView(box, platform::kAesGcmNonceBytes), additionalData, plaintext, ciphertext,
                         ciphertext + plaintext.size());
}

ZVBytes sealCombined(ZVByteView key, ZVByteView additionalData, ZVByteView plaintext) {
    ZVBytes box(kSealedOverhead + plaintext.size());
    sealCombinedInto(key, additionalData, plaintext, box.data());
    return box;
}

ZVBytes openCombined(ZVByteView key, ZVByteView additionalData, ZVByteView box) {
    if (box.size() < kSealedOverhead) throw ZVSealedBoxError(ZVSealedBoxError::Kind::incorrectParameterSize);
    size_t length = box.size() - kSealedOverhead;
    ZVByteView nonce = box.subspan(0, platform::kAesGcmNonceBytes);
    ZVByteView ciphertext = box.subspan(platform::kAesGcmNonceBytes, length);
    ZVByteView tag = box.subspan(platform::kAesGcmNonceBytes + length);
    ZVBytes plaintext(length);
    if (!platform::aesGcmOpen(key, nonce, additionalData, ciphertext, tag, plaintext.data()))
        throw ZVSealedBoxError(ZVSealedBoxError::Kind::authenticationFailure);
    return plaintext;
}

std::string retirementStateName(const std::string& path) {
    return "retirement-" + hexStringFromData(platform::sha256(bytesOf(path))) + ".zvret";
}

ZVBytes retirementAdditionalData(const std::string& path) {
    return concat(bytesOf(kJournalRetirementLabel), bytesOf(path));
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool validTransferID(ZVByteView transferID) { return transferID.size() == kTransferIDBytes; }

// "-", the transfer ID in hexadecimal, ".zvr": how every record name of a transfer ends.
std::string recordSuffix(ZVByteView transferID) {
    std::string suffix(1, '-');
    suffix += hexStringFromData(transferID);
    suffix += ".zvr";
    return suffix;
}

// The record's name without ".zvr".
std::string recordStem(const std::string& recordName) { return recordName.substr(0, recordName.size() - 4); }

// The progress log of the record whose binding (header and nonce) is given.
std::string progressLogName(const std::string& recordName, ZVByteView binding) {
    return recordStem(recordName) + "." + hexStringFromData(binding.subspan(kHeaderBytes)) + ".zvl";
}

ZVBytes frameAdditionalData(std::string_view scope, ZVByteView binding, uint64_t index) {
    ZVBytes data(scope.begin(), scope.end());
    data.insert(data.end(), binding.begin(), binding.end());
    appendLE64(data, index);
    return data;
}

void unlinkQuietly(const ZVRootedDirectory& folder, const std::string& name) {
    (void)::unlinkat(folder.descriptor(), name.c_str(), 0);
}

// Whether a record file's header says it was saved longer ago than records are kept. The header
// is read unopened, so a file that is not a private record with a readable header (or one saved
// in the future) never is.
bool savedBeforeKeepLimit(const ZVRootedDirectory& folder, const std::string& name, uint64_t now) {
    try {
        auto file = folder.openFile(name, false, true);
        uint8_t header[14];
        ssize_t count;
        do {
            count = ::pread(file.get(), header, sizeof header, 0);
        } while (count < 0 && errno == EINTR);
        const ZVByteView bytes(header, count == ssize_t(sizeof header) ? sizeof header : 0);
        if (bytes.empty() || std::memcmp(header, kMagic, 4) != 0 || readLittleEndianUInt16(4, bytes) != kRecordVersion)
            return false;
        auto savedAt = readLittleEndianUInt64(6, bytes);
        return savedAt && *savedAt <= now && now - *savedAt > ZVMacTransferJournal::keepSeconds;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool isValidJournalScope(std::string_view scope) {
    return !scope.empty() && scope.size() <= kMaximumScopeBytes && !containsControlByte(scope);
}

std::string journalScopeTag(std::string_view scope) {
    auto digest = platform::sha256(bytesOf(scope));
    return hexStringFromData(ZVByteView(digest.data(), 16));
}

std::optional<std::string> journalRecordSessionEpoch(ZVByteView plaintext) {
    try {
        PropertyList value = PropertyList::decodeBinary(plaintext);
        const PropertyList* version = value.find("version");
        const PropertyList* epoch = value.find("sessionEpoch");
        if (!version || !epoch || !version->is(PropertyList::Type::integer) || version->asUInt64() != 2 ||
            !epoch->is(PropertyList::Type::string) || !platform::parseUuid(epoch->asString()))
            return std::nullopt;
        return epoch->asString();
    } catch (const platform::PropertyListError&) {
        return std::nullopt;
    }
}

namespace {

std::string recordName(std::string_view scope, const std::optional<std::string>& sessionEpoch, ZVByteView transferID) {
    std::string name = journalScopeTag(scope);
    if (sessionEpoch) {
        name += '-';
        name += lowercase(*sessionEpoch);
    }
    name += recordSuffix(transferID);
    return name;
}

}  // namespace

std::string journalRecordName(std::string_view scope, ZVByteView transferID, ZVByteView plaintext) {
    return recordName(scope, journalRecordSessionEpoch(plaintext), transferID);
}

std::optional<ZVBytes> clipboardCancelledCheckpoint(ZVByteView plaintext, std::string_view scope, ZVByteView transferID) {
    try {
        PropertyList checkpoint = PropertyList::decodeBinary(plaintext);
        // The fields this rewrite reads or writes must all be there with their types; every
        // other field is carried over untouched.
        uint64_t version = checkpoint.at("version").asUInt64();
        const std::string& peer = checkpoint.at("peerIdentity").asString();
        const std::string& epoch = checkpoint.at("sessionEpoch").asString();
        const auto& id = checkpoint.at("id").asData();
        bool outgoing = checkpoint.at("outgoing").asBoolean();
        bool moveSource = checkpoint.at("moveSource").asBoolean();
        const std::string& state = checkpoint.at("durableState").asString();
        checkpoint.at("replayAction").asString();
        checkpoint.at("transitionKey").asString();
        checkpoint.at("cleanupOwnership").asString();
        for (const auto& path : checkpoint.at("retryPaths").asArray()) path.asString();
        PropertyList sourceRoots = checkpoint.at("sourceRoots");
        for (const auto& path : sourceRoots.asArray()) path.asString();
        uint64_t reason = 0;
        if (const PropertyList* stored = checkpoint.find("reason")) {
            reason = stored->asUInt64();
            if (reason > UINT32_MAX) return std::nullopt;
        }
        if (std::none_of(std::begin(kTransferStates), std::end(kTransferStates),
                         [&](const char* name) { return state == name; }))
            return std::nullopt;

        if (version != 2 || peer != scope || !std::equal(id.begin(), id.end(), transferID.begin(), transferID.end()) ||
            !platform::parseUuid(epoch) || !outgoing || moveSource)
            return std::nullopt;
        if (state == "completed" || state == "failed" || state == "cancelled")
            return ZVBytes(plaintext.begin(), plaintext.end());

        std::string transitionKey = std::string(scope) + "|" + epoch + "|" + hexStringFromData(transferID) + "|clipboard-cancel";
        checkpoint.set("durableState", PropertyList::string("cancelled"));
        checkpoint.set("replayAction", PropertyList::string("cancel"));
        checkpoint.set("transitionKey", PropertyList::string(std::move(transitionKey)));
        checkpoint.set("cleanupOwnership", PropertyList::string("journal,retry"));
        checkpoint.set("retryPaths", std::move(sourceRoots));
        if (reason == 0) checkpoint.set("reason", PropertyList::unsignedInteger(kClipboardCancelledReason));
        return checkpoint.encodeBinary();
    } catch (const platform::PropertyListError&) {
        return std::nullopt;
    }
}

std::shared_ptr<ZVMacTransferJournal> ZVMacTransferJournal::create(std::string rootPath, std::string keyPath,
                                                                   SecondsClock now) {
    return std::shared_ptr<ZVMacTransferJournal>(
        new ZVMacTransferJournal(std::move(rootPath), std::move(keyPath), std::move(now)));
}

ZVMacTransferJournal::ZVMacTransferJournal(std::string rootPath, std::string keyPath, SecondsClock now)
    : rootPath_(std::move(rootPath)), keyPath_(std::move(keyPath)), now_(now ? std::move(now) : SecondsClock(systemSeconds)) {}

std::shared_ptr<ZVMacTransferJournal> makeTransferJournal() {
    auto caches = platform::userFolder(platform::UserFolder::caches);
    auto support = platform::userFolder(platform::UserFolder::applicationSupport);
    // Without a home folder every operation fails cleanly on the empty paths.
    return ZVMacTransferJournal::create(caches ? joinPath(*caches, "Corvessa/transfers/resume") : std::string(),
                                        support ? joinPath(*support, "corvessa/transfer-journal.key") : std::string());
}

ZVRootedDirectory::Pointer ZVMacTransferJournal::openPrivateRoot(const std::string& path, bool create) {
    std::lock_guard lock(lock_);
    ZVRootedDirectory::Pointer& slot = path == rootPath_ ? ownedRoot_ : ownedKeyParent_;
    if (slot) {
        slot->verifyAncestry();
        return slot;
    }
    auto folder = ZVRootedDirectory::openAbsolutePath(path, create);
    struct stat status{};
    if (::fstat(folder->descriptor(), &status) != 0 || status.st_uid != ::geteuid())
        throwPosix(ZVPosixCode::accessDenied);
    if (!create) {
        if ((status.st_mode & 077) != 0) throwPosix(ZVPosixCode::accessDenied);
    } else {
        if (::fchmod(folder->descriptor(), 0700) != 0) throwErrno();
        folder->sync();
    }
    slot = folder;
    return folder;
}

std::optional<ZVBytes> ZVMacTransferJournal::loadKey(bool create) {
    std::lock_guard lock(lock_);
    try {
        auto folder = openPrivateRoot(parentOf(keyPath_), create);
        const std::string name = lastComponentOf(keyPath_);
        if (!folder->entryIdentity(name)) {
            if (!create) return std::nullopt;
            // Made once; a file that another process created first wins, and this call has no key.
            folder->createFile(name, platform::secureRandomBytes(kKeyBytes));
        }
        auto contents = folder->readFile(name, kKeyBytes, true);
        if (contents.bytes.size() != kKeyBytes) return std::nullopt;
        // The key that seals a record must be durable before the record. Once this process has
        // flushed a key file and its folder, flushing the unchanged file again adds nothing, so
        // that is done once per file identity; a replaced key file is flushed afresh.
        if (create && !keyFileFlushed(contents.identity)) {
            auto fd = folder->openFile(name, false, true);
            if (::fsync(fd.get()) != 0) return std::nullopt;
            folder->sync();
            markKeyFileFlushed(contents.identity);
        }
        return std::move(contents.bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool ZVMacTransferJournal::writeAtomically(ZVByteView bytes, const std::string& path) {
    std::lock_guard lock(lock_);
    Placement placement;
    try {
        placement = placeAtomically(bytes, path);
        if (!placement.folder) return false;
        placement.folder->sync();
    } catch (const std::exception&) {
        return false;
    }
    releaseReplaced(std::move(placement.replaced));
    return true;
}

ZVMacTransferJournal::Placement ZVMacTransferJournal::placeAtomically(ZVByteView bytes, const std::string& path) {
    std::lock_guard lock(lock_);
    try {
        auto folder = openPrivateRoot(parentOf(path), true);
        const std::string name = lastComponentOf(path);
        folder->entryIdentity(name);  // a name that is neither a file nor a folder fails the write
        const std::string temporary = "." + name + "." + platform::newUuidText() + ".tmp";
        // The temporary file's data is flushed; its name need not be, as only the rename's is
        // made durable (the folder's flush after it): one flush of the folder per record.
        {
            platform::FileDescriptor file = folder->openFile(temporary, true, false);
            try {
                ZVRootedDirectory::writeAll(bytes, file.get());
                if (::fsync(file.get()) != 0) throwErrno();
            } catch (...) {
                file.reset();
                ::unlinkat(folder->descriptor(), temporary.c_str(), 0);
                throw;
            }
        }
        auto written = folder->entryIdentity(temporary);
        // A temporary file that is not renamed into place does not stay behind.
        auto discard = [&] {
            try {
                if (written) folder->removeEntry(temporary, *written, false);
            } catch (const std::exception&) {
            }
            return Placement{};
        };
        if (!written) return {};
        folder->verifyAncestry();
        if (folder->entryIdentity(temporary) != written) return {};
        // A path descriptor: it keeps the file's blocks without opening the file itself.
        platform::FileDescriptor replaced(::openat(folder->descriptor(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (platform::renameReplacing(folder->descriptor(), temporary, folder->descriptor(), name) != 0) return discard();
        if (folder->entryIdentity(name) != written) return {};
        folder->verifyAncestry();
        return {std::move(folder), std::move(replaced)};
    } catch (const std::exception&) {
        return {};
    }
}

bool ZVMacTransferJournal::writeRecord(std::string_view scope, ZVByteView transferID, ZVByteView plaintext) {
    std::optional<std::string> epoch;
    if (!plaintext.empty() && plaintext.size() <= maximumPlaintextBytes) epoch = journalRecordSessionEpoch(plaintext);
    return writeNamedRecord(scope, transferID, plaintext, epoch, {}, false);
}

bool ZVMacTransferJournal::writeCheckpoint(std::string_view scope, ZVByteView transferID, ZVByteView plaintext,
                                           const std::optional<std::string>& sessionEpoch,
                                           const std::function<void()>& placed) {
    if (sessionEpoch && !platform::parseUuid(*sessionEpoch)) return false;
    return writeNamedRecord(scope, transferID, plaintext, sessionEpoch, placed, true);
}

bool ZVMacTransferJournal::writeFinalCheckpoint(std::string_view scope, ZVByteView transferID, ZVByteView plaintext,
                                                const std::optional<std::string>& sessionEpoch,
                                                const std::function<void()>& placed) {
    if (sessionEpoch && !platform::parseUuid(*sessionEpoch)) return false;
    return writeNamedRecord(scope, transferID, plaintext, sessionEpoch, placed, false);
}

bool ZVMacTransferJournal::writeNamedRecord(std::string_view scope, ZVByteView transferID, ZVByteView plaintext,
                                            const std::optional<std::string>& sessionEpoch,
                                            const std::function<void()>& placed, bool withLog) {
    if (!isValidJournalScope(scope) || !validTransferID(transferID) || plaintext.empty() ||
        plaintext.size() > maximumPlaintextBytes)
        return false;
    Placement placement;
    const std::string name = recordName(scope, sessionEpoch, transferID);
    std::optional<std::string> replacedLog;
    ZVBytes binding;
    {
        std::lock_guard lock(lock_);
        try {
            auto key = loadKey(true);
            if (!key) return false;
            openPrivateRoot(rootPath_, true);
            ZVBytes file;
            file.reserve(kHeaderBytes + kSealedOverhead + plaintext.size());
            file.insert(file.end(), kMagic, kMagic + 4);
            appendLE16(file, kRecordVersion);
            appendLE64(file, now_());
            file.insert(file.end(), transferID.begin(), transferID.end());
            const ZVBytes additionalData = concat(bytesOf(scope), file);
            file.resize(kHeaderBytes + kSealedOverhead + plaintext.size());
            sealCombinedInto(*key, additionalData, plaintext, file.data() + kHeaderBytes);
            placement = placeAtomically(file, joinPath(rootPath_, name));
            if (!placement.folder) return false;
            // The changes logged against the record this one replaces are in this one: their log
            // goes once this record is durable.
            if (auto previous = logs_.find(name); previous != logs_.end()) {
                replacedLog = previous->second.name;
                logs_.erase(previous);
            }
            binding.assign(file.begin(), file.begin() + ptrdiff_t(kBindingBytes));
            if (withLog) {
                // Made before the folder is flushed, so that the flush makes its name durable too.
                ProgressLog log;
                log.name = progressLogName(name, binding);
                log.file = std::make_shared<platform::FileDescriptor>(placement.folder->openFile(log.name, true, true));
                log.binding = binding;
                log.key = std::move(*key);
                log.folder = placement.folder;
                log.limit = std::max<uint64_t>(2 * file.size(), kMinimumLogLimit);
                logs_.emplace(name, std::move(log));
            }
        } catch (const std::exception&) {
            logs_.erase(name);
            if (!placement.folder) return false;
        }
    }
    // The folder is flushed outside the lock, so that a record another writer places meanwhile
    // (one that waited for placed) is flushed by the same trip to the disk; the replaced record
    // is let go after both, off this thread.
    if (placed) placed();
    try {
        placement.folder->sync();
    } catch (const std::exception&) {
        return false;
    }
    {
        std::lock_guard lock(lock_);
        if (auto log = logs_.find(name); log != logs_.end() && log->second.binding == binding)
            log->second.recordFlushed = true;
        if (replacedLog) unlinkQuietly(*placement.folder, *replacedLog);
    }
    releaseReplaced(std::move(placement.replaced));
    return true;
}

ZVMacTransferJournalAccess::DeltaResult ZVMacTransferJournal::appendCheckpointDelta(
    std::string_view scope, ZVByteView transferID, ZVByteView delta, const std::optional<std::string>& sessionEpoch,
    const std::function<void()>& placed) {
    return appendCheckpointDeltas(scope, transferID, {ZVBytes(delta.begin(), delta.end())}, sessionEpoch, placed);
}

ZVMacTransferJournalAccess::DeltaResult ZVMacTransferJournal::appendCheckpointDeltas(
    std::string_view scope, ZVByteView transferID, const std::vector<ZVBytes>& deltas,
    const std::optional<std::string>& sessionEpoch, const std::function<void()>& placed) {
    return appendFrames(scope, transferID, deltas, sessionEpoch, placed, true);
}

ZVMacTransferJournalAccess::DeltaResult ZVMacTransferJournal::appendCheckpointDeltasUnflushed(
    std::string_view scope, ZVByteView transferID, const std::vector<ZVBytes>& deltas,
    const std::optional<std::string>& sessionEpoch, const std::function<void()>& placed) {
    return appendFrames(scope, transferID, deltas, sessionEpoch, placed, false);
}

ZVMacTransferJournalAccess::DeltaResult ZVMacTransferJournal::appendFrames(
    std::string_view scope, ZVByteView transferID, const std::vector<ZVBytes>& deltas,
    const std::optional<std::string>& sessionEpoch, const std::function<void()>& placed, bool flush) {
    if (!isValidJournalScope(scope) || !validTransferID(transferID) || deltas.empty() ||
        (sessionEpoch && !platform::parseUuid(*sessionEpoch)))
        return DeltaResult::failed;
    for (const auto& delta : deltas)
        if (delta.empty() || delta.size() > maximumPlaintextBytes) return DeltaResult::failed;
    const std::string name = recordName(scope, sessionEpoch, transferID);
    std::shared_ptr<platform::FileDescriptor> file;
    ZVRootedDirectory::Pointer folder;
    ZVBytes binding;
    bool recordFlushed = false;
    {
        std::lock_guard lock(lock_);
        auto found = logs_.find(name);
        if (found == logs_.end()) return DeltaResult::needsCheckpoint;
        ProgressLog& log = found->second;
        size_t frameBytes = 0;
        for (const auto& delta : deltas) frameBytes += kFrameLengthBytes + kSealedOverhead + delta.size();
        if (log.bytes + frameBytes > log.limit) return DeltaResult::needsCheckpoint;
        // The frames one after another, written together.
        ZVBytes frame;
        frame.reserve(frameBytes);
        try {
            uint64_t index = log.nextIndex;
            for (const auto& delta : deltas) {
                const size_t boxBytes = kSealedOverhead + delta.size();
                appendLE32(frame, uint32_t(boxBytes));
                const size_t at = frame.size();
                frame.resize(at + boxBytes);
                sealCombinedInto(log.key, frameAdditionalData(scope, log.binding, index++), delta, frame.data() + at);
            }
        } catch (const std::exception&) {
            return DeltaResult::failed;
        }
        size_t done = 0;
        while (done < frame.size()) {
            ssize_t count = ::pwrite(log.file->get(), frame.data() + done, frame.size() - done, off_t(log.bytes + done));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                // What stands in the log past its last whole frame is unknown: the next change
                // writes the record whole.
                logs_.erase(found);
                return DeltaResult::failed;
            }
            done += size_t(count);
        }
        log.bytes += frame.size();
        log.nextIndex += deltas.size();
        file = log.file;
        folder = log.folder;
        binding = log.binding;
        recordFlushed = log.recordFlushed;
    }
    if (placed) placed();
    // Unflushed, the frames wait for the next flush of the log or for the record written whole;
    // a record whose own flush is still under way counts once that flush is done, as they do.
    if (!flush) return DeltaResult::appended;
    bool durable = ::fdatasync(file->get()) == 0;
    // A record still being flushed by its writer: this change counts once the record does.
    if (durable && !recordFlushed) {
        try {
            folder->sync();
        } catch (const std::exception&) {
            durable = false;
        }
    }
    if (!durable) {
        std::lock_guard lock(lock_);
        if (auto log = logs_.find(name); log != logs_.end() && log->second.binding == binding) logs_.erase(log);
        return DeltaResult::failed;
    }
    return DeltaResult::appended;
}

std::vector<ZVBytes> ZVMacTransferJournal::readDeltas(const ZVRootedDirectory& folder, const std::string& recordName,
                                                      std::string_view scope, ZVByteView binding, ZVByteView key) {
    std::vector<ZVBytes> deltas;
    ZVBytes bytes;
    try {
        const std::string name = progressLogName(recordName, binding);
        if (!folder.entryIdentity(name)) return deltas;
        bytes = folder.readFile(name, kLogReadLimit, true).bytes;
    } catch (const std::exception&) {
        return deltas;  // the record alone
    }
    const ZVByteView all(bytes);
    size_t offset = 0;
    for (uint64_t index = 0; offset + kFrameLengthBytes <= all.size(); ++index) {
        const uint64_t length = loadLE32(all.data() + offset);
        if (length < kSealedOverhead || length > all.size() - offset - kFrameLengthBytes) break;
        try {
            deltas.push_back(openCombined(key, frameAdditionalData(scope, binding, index),
                                          all.subspan(offset + kFrameLengthBytes, size_t(length))));
        } catch (const std::exception&) {
            break;
        }
        offset += kFrameLengthBytes + size_t(length);
    }
    return deltas;
}

void ZVMacTransferJournal::removeStrayLogs(const ZVRootedDirectory& folder, std::string_view scope,
                                           const std::set<std::string>& current) {
    std::lock_guard lock(lock_);
    const std::string prefix = journalScopeTag(scope) + "-";
    std::set<std::string> keep = current;
    for (const auto& [recordName, log] : logs_) keep.insert(log.name);
    for (const std::string& name : folder.listNames())
        if (startsWith(name, prefix) && endsWith(name, ".zvl") && !keep.count(name)) unlinkQuietly(folder, name);
}

ZVMacTransferJournal::AuthenticatedRecord ZVMacTransferJournal::readRecord(const std::string& name,
                                                                           std::string_view scope,
                                                                           const ZVRootedDirectory::Pointer& directory,
                                                                           ZVByteView key) {
    auto contents = directory->readFile(name, kRecordReadLimit, true);
    const ZVBytes& bytes = contents.bytes;
    if (bytes.size() < kHeaderBytes + 1 || std::memcmp(bytes.data(), kMagic, 4) != 0 ||
        readLittleEndianUInt16(4, bytes) != kRecordVersion)
        throw ZVCorruptFileError();
    auto savedAt = readLittleEndianUInt64(6, bytes);
    if (!savedAt) throw ZVCorruptFileError();
    // A time after now is kept: the clock may have been set back, and the header is
    // authenticated with the rest.
    ZVByteView all(bytes);
    ZVBytes transferID(bytes.begin() + 14, bytes.begin() + kHeaderBytes);
    ZVBytes plaintext = openCombined(key, concat(bytesOf(scope), all.subspan(0, kHeaderBytes)), all.subspan(kHeaderBytes));
    if (plaintext.empty() || plaintext.size() > maximumPlaintextBytes ||
        journalRecordName(scope, transferID, plaintext) != name)
        throw ZVCorruptFileError();
    return AuthenticatedRecord{
        .record = {std::move(transferID), std::move(plaintext), {}},
        .directory = directory,
        .name = name,
        .identity = contents.identity,
        .savedAt = *savedAt,
        .binding = ZVBytes(bytes.begin(), bytes.begin() + ptrdiff_t(std::min(bytes.size(), kBindingBytes))),
    };
}

std::optional<ZVMacTransferJournal::AuthenticatedRecord> ZVMacTransferJournal::findRecord(
    std::string_view scope, ZVByteView transferID, std::optional<std::string_view> sessionEpoch) {
    std::lock_guard lock(lock_);
    auto folder = openPrivateRoot(rootPath_, false);
    const std::string tag = journalScopeTag(scope);
    const std::string suffix = recordSuffix(transferID);
    std::string candidate;
    if (sessionEpoch) {
        candidate = tag + "-" + lowercase(*sessionEpoch) + suffix;
        if (!folder->entryIdentity(candidate)) return std::nullopt;
    } else {
        int matches = 0;
        for (const std::string& name : folder->listNames()) {
            if (startsWith(name, tag + "-") && endsWith(name, suffix)) {
                candidate = name;
                ++matches;
            }
        }
        if (matches > 1) throwPosix(ZVPosixCode::invalidArgument);
        if (matches == 0) return std::nullopt;
    }
    auto key = loadKey(false);
    if (!key) throwPosix(ZVPosixCode::accessDenied);
    auto record = readRecord(candidate, scope, folder, *key);
    if (!std::equal(record.record.transferID.begin(), record.record.transferID.end(), transferID.begin(),
                    transferID.end()))
        throwPosix(ZVPosixCode::invalidArgument);
    return record;
}

std::optional<std::vector<std::string>> ZVMacTransferJournal::liveTransferIDs(const std::vector<std::string>& planScopes) {
    std::set<std::string> planTags;
    for (const auto& scope : planScopes)
        if (isValidJournalScope(scope)) planTags.insert(journalScopeTag(scope));
    std::lock_guard lock(lock_);
    std::vector<std::string> ids;
    try {
        auto folder = openPrivateRoot(rootPath_, false);
        const uint64_t now = now_();
        for (const std::string& name : folder->listNames()) {
            if (!endsWith(name, ".zvr")) continue;
            const std::string stem = name.substr(0, name.size() - 4);
            const size_t dash = stem.rfind('-');
            if (dash == std::string::npos) continue;
            if (!planTags.count(stem.substr(0, stem.find('-'))) && savedBeforeKeepLimit(*folder, name, now)) continue;
            ids.push_back(stem.substr(dash + 1));
        }
    } catch (const ZVPosixError& error) {
        if (error.code() == ZVPosixCode::noEntry) return ids;  // no journal yet: no records
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return ids;
}

std::vector<ZVMacTransferJournalRecord> ZVMacTransferJournal::listRecords(std::string_view scope) {
    std::vector<AuthenticatedRecord> kept;
    std::vector<AuthenticatedRecord> stale;
    std::vector<std::vector<ZVBytes>> deltas;
    ZVRootedDirectory::Pointer journalFolder;
    {
        std::lock_guard lock(lock_);
        if (!isValidJournalScope(scope)) return {};
        try {
            auto folder = openPrivateRoot(rootPath_, false);
            journalFolder = folder;
            auto key = loadKey(false);
            if (!key) return {};
            const std::string prefix = journalScopeTag(scope) + "-";
            const uint64_t now = now_();
            for (const std::string& name : folder->listNames()) {
                if (!startsWith(name, prefix) || !endsWith(name, ".zvr")) continue;
                AuthenticatedRecord record;
                try {
                    record = readRecord(name, scope, folder, *key);
                } catch (const std::exception&) {
                    continue;  // unreadable: left in place
                }
                if (record.savedAt > now || now - record.savedAt <= keepSeconds) {
                    deltas.push_back(readDeltas(*folder, name, scope, record.binding, *key));
                    kept.push_back(std::move(record));
                    continue;
                }
                try {
                    PropertyList value = PropertyList::decodeBinary(record.record.plaintext);
                    if (!value.is(PropertyList::Type::dictionary)) continue;
                    if (value.find("transactionPlan")) {
                        deltas.push_back(readDeltas(*folder, name, scope, record.binding, *key));
                        kept.push_back(std::move(record));
                    } else
                        stale.push_back(std::move(record));
                } catch (const platform::PropertyListError&) {
                }
            }
        } catch (const std::exception&) {
            return {};
        }
    }
    // Outside the journal lock: a retirement takes rootedLock and its lease first.
    for (const auto& record : stale) {
        try {
            retireRecord(record);
        } catch (const std::exception&) {
        }
    }
    // The logs of records that no longer stand (or never stood: a crash before their record's
    // rename) and of records before the standing ones.
    try {
        std::set<std::string> current;
        for (const auto& record : kept) current.insert(progressLogName(record.name, record.binding));
        removeStrayLogs(*journalFolder, scope, current);
    } catch (const std::exception&) {
    }
    std::vector<ZVMacTransferJournalRecord> records;
    for (size_t i = 0; i < kept.size(); ++i) {
        kept[i].record.deltas = std::move(deltas[i]);
        records.push_back(std::move(kept[i].record));
    }
    return records;
}

bool ZVMacTransferJournal::removeFoundRecord(std::string_view scope, ZVByteView transferID,
                                             std::optional<std::string_view> sessionEpoch) {
    std::optional<AuthenticatedRecord> record;
    try {
        record = findRecord(scope, transferID, sessionEpoch);
    } catch (const ZVPosixError& error) {
        // No journal folder (or the file went meanwhile): there is nothing to remove.
        return error.code() == ZVPosixCode::noEntry;
    } catch (const std::exception&) {
        return false;
    }
    if (!record) return true;
    try {
        retireRecord(*record);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ZVMacTransferJournal::removeRecord(std::string_view scope, ZVByteView transferID) {
    if (!isValidJournalScope(scope) || !validTransferID(transferID)) return false;
    return removeFoundRecord(scope, transferID, std::nullopt);
}

bool ZVMacTransferJournal::removeSessionRecord(std::string_view scope, std::string_view sessionEpoch,
                                               ZVByteView transferID) {
    if (!isValidJournalScope(scope) || !platform::parseUuid(sessionEpoch) || !validTransferID(transferID)) return false;
    return removeFoundRecord(scope, transferID, sessionEpoch);
}

int ZVMacTransferJournal::markClipboardCancelled(std::string_view scope, ZVByteView transferID) {
    constexpr int rewritten = 0, missing = 1, failed = 2;
    if (!isValidJournalScope(scope) || !validTransferID(transferID)) return failed;
    std::lock_guard lock(lock_);
    try {
        auto key = loadKey(false);
        if (!key) return failed;
        auto folder = openPrivateRoot(rootPath_, false);
        const std::string prefix = journalScopeTag(scope) + "-";
        const std::string suffix = recordSuffix(transferID);
        std::vector<std::string> candidates;
        for (const std::string& name : folder->listNames())
            if (startsWith(name, prefix) && endsWith(name, suffix)) candidates.push_back(name);
        if (candidates.empty()) return missing;
        if (candidates.size() > 1) return failed;
        auto record = readRecord(candidates.front(), scope, folder, *key);
        if (!std::equal(record.record.transferID.begin(), record.record.transferID.end(), transferID.begin(),
                        transferID.end()))
            return failed;
        auto updated = clipboardCancelledCheckpoint(record.record.plaintext, scope, transferID);
        if (!updated) return failed;
        // The rewrite must keep the record's name.
        if (journalRecordSessionEpoch(*updated) != journalRecordSessionEpoch(record.record.plaintext)) return failed;
        if (*updated == record.record.plaintext) return rewritten;
        return writeRecord(scope, transferID, *updated) ? rewritten : failed;
    } catch (const std::exception&) {
        return failed;
    }
}

std::shared_ptr<ZVRootedRetirement> ZVMacTransferJournal::makeRetirement(const ZVRootedDirectory::Pointer& folder) {
    ZVRootedDirectory::Pointer journalFolder;
    {
        std::lock_guard lock(lock_);
        journalFolder = openPrivateRoot(rootPath_, true);
    }
    const std::string path = folder->path();
    std::weak_ptr<ZVMacTransferJournal> weak = weak_from_this();
    auto journal = [weak] {
        auto strong = weak.lock();
        if (!strong) throwPosix(ZVPosixCode::io);
        return strong;
    };
    return std::make_shared<ZVRootedRetirement>(
        folder, [journal, path] { return journal()->loadRetirementState(path); },
        [journal, path](const ZVBytes& state) { journal()->storeRetirementState(path, state); },
        [journalFolder] { return std::make_unique<ZVRootedLease>(journalFolder); });
}

void ZVMacTransferJournal::retireRecord(const AuthenticatedRecord& record) {
    auto retirement = makeRetirement(record.directory);
    retirement->sweep();
    auto seen = record.directory->entryIdentity(record.name);
    if (!seen) return;
    if (*seen != record.identity) throwPosix(ZVPosixCode::stale);
    retirement->retireEntry(record.directory, record.name, record.identity, false);
    // Its progress log goes with it; one a crash leaves behind goes with the next listing.
    std::lock_guard lock(lock_);
    if (auto log = logs_.find(record.name); log != logs_.end() && log->second.binding == record.binding)
        logs_.erase(log);
    if (record.binding.size() == kBindingBytes) unlinkQuietly(*record.directory, progressLogName(record.name, record.binding));
}

std::optional<ZVBytes> ZVMacTransferJournal::loadRetirementState(const std::string& path) {
    std::lock_guard lock(lock_);
    auto key = loadKey(true);
    if (!key) throwPosix(ZVPosixCode::accessDenied);
    auto folder = openPrivateRoot(rootPath_, true);
    const std::string name = retirementStateName(path);
    if (!folder->entryIdentity(name)) return std::nullopt;
    auto contents = folder->readFile(name, kStateReadLimit, true);
    try {
        return openCombined(*key, retirementAdditionalData(path), contents.bytes);
    } catch (const ZVSealedBoxError& error) {
        // Sealed under a key that was since made again: it can never be read, and keeping it as
        // an error would block every later retirement of the folder. A fresh namespace replaces
        // it; the old namespace folder stays behind unused.
        if (error.kind() == ZVSealedBoxError::Kind::authenticationFailure) return std::nullopt;
        throw;
    }
}

void ZVMacTransferJournal::storeRetirementState(const std::string& path, ZVByteView state) {
    std::lock_guard lock(lock_);
    auto key = loadKey(true);
    if (!key) throwPosix(ZVPosixCode::accessDenied);
    openPrivateRoot(rootPath_, true);
    if (state.size() > maximumPlaintextBytes) throwPosix(ZVPosixCode::io);
    ZVBytes box = sealCombined(*key, retirementAdditionalData(path), state);
    if (!writeAtomically(box, joinPath(rootPath_, retirementStateName(path)))) throwPosix(ZVPosixCode::io);
}

}  // namespace corvessa
