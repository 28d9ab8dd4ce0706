#pragma once
// Helpers of the transfer tests: a bridge with its own temporary home, a journal that can be
// told to refuse writes, manifest messages built byte by byte as a peer writes them, and the
// files of a test tree.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "FileServiceTestSupport.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/storage/ZVStorageError.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "platform/Crypto.h"
#include "support/FileSessionPair.h"
#include "support/ForwardingJournal.h"

namespace corvessa::testing {

// The real journal, with writes that can be refused on demand, and retirements too (a full disk
// refuses both: a retirement records itself before it removes anything).
class RefusingJournal : public ForwardingJournal {
public:
    using ForwardingJournal::ForwardingJournal;
    std::atomic<bool> refuseWrites{false};
    std::atomic<bool> refuseRetirements{false};
    std::atomic<int> writes{0};
    // Called on the writing thread at every refused write.
    std::function<void()> whenRefused;

    std::shared_ptr<ZVRootedRetirement> makeRetirement(const ZVRootedDirectory::Pointer& folder) override {
        if (refuseRetirements) throw ZVPosixError(28);  // ENOSPC
        return ForwardingJournal::makeRetirement(folder);
    }
    // A record goes through a retirement of its own.
    bool removeRecord(std::string_view scope, ZVByteView id) override {
        return !refuseRetirements && ForwardingJournal::removeRecord(scope, id);
    }
    bool removeSessionRecord(std::string_view scope, std::string_view epoch, ZVByteView id) override {
        return !refuseRetirements && ForwardingJournal::removeSessionRecord(scope, epoch, id);
    }

protected:
    bool admitWrite(std::string_view, ZVByteView, ZVByteView) override {
        if (refuseWrites) {
            if (whenRefused) whenRefused();
            return false;
        }
        ++writes;
        return true;
    }
};

inline std::shared_ptr<ZVMacTransferJournal> journalBelow(const std::string& home,
                                                          ZVMacTransferJournal::SecondsClock now = {}) {
    return ZVMacTransferJournal::create(home + "/.cache/Corvessa/transfers/resume",
                                        home + "/.local/share/corvessa/transfer-journal.key", std::move(now));
}

// A bridge whose home, staging root and journal are below home; sent messages are kept.
struct BridgeUnderTest {
    std::shared_ptr<ZVMacFileBridge> bridge;
    std::shared_ptr<RefusingJournal> journal;
    std::shared_ptr<std::vector<ZVBytes>> sent = std::make_shared<std::vector<ZVBytes>>();
    std::shared_ptr<std::vector<ZVMacTransferProgress>> progress = std::make_shared<std::vector<ZVMacTransferProgress>>();

    static BridgeUnderTest make(ZVMacFileRole role, const std::string& home, const std::string& peer,
                                const std::function<void(ZVMacFileBridge::Configuration&)>& adjust = {}) {
        BridgeUnderTest made;
        std::filesystem::create_directories(home);
        ZVMacFileBridge::Configuration configuration;
        configuration.role = role;
        configuration.filesystem = std::make_shared<ZVMacFileSystem>(home, "/", home + "/volumes");
        configureHome(configuration, home, peer);
        made.journal = std::make_shared<RefusingJournal>(journalBelow(home));
        configuration.journal = made.journal;
        auto sent = made.sent;
        configuration.send = [sent](const ZVBytes& message, ZVReliablePriority) {
            sent->push_back(message);
            return true;
        };
        // The peer has the file panel's access unless a test says otherwise.
        configuration.allowsPeerFileAccess = [] { return true; };
        if (adjust) adjust(configuration);
        made.bridge = ZVMacFileBridge::create(std::move(configuration));
        auto progress = made.progress;
        made.bridge->onProgress = [progress](const ZVMacTransferProgress& item) { progress->push_back(item); };
        return made;
    }
    std::vector<ZVFileMessage> sentMessages() const {
        std::vector<ZVFileMessage> messages;
        for (const auto& bytes : *sent) messages.push_back(*ZVFileMessage::decode(bytes));
        return messages;
    }
};

// One manifest message as a peer writes it.
struct ManifestEntry {
    std::string name;
    uint64_t size = 0;
    bool directory = false;
    ZVBytes digest = ZVBytes(32, 0);
    uint64_t modifiedTime = 0;
};

inline ZVBytes manifestPayload(uint32_t index, uint32_t count, const ManifestEntry& entry,
                               const std::string& destination = "", const ZVBytes& fetchID = {}) {
    Wire wire;
    wire.u32(index).u32(count).u64(entry.size).u64(entry.modifiedTime).u16(uint16_t(entry.name.size()))
        .u8(entry.directory ? 1 : 0).u8(0).raw(entry.digest).text(entry.name);
    if (!destination.empty()) wire.u16(uint16_t(destination.size())).text(destination);
    if (!fetchID.empty()) wire.raw(fetchID);
    return wire;
}

// The flags an offer gives entry index of count.
inline uint32_t manifestFlags(uint32_t index, uint32_t count, const ManifestEntry& entry, bool destination,
                              bool move = false, bool fetch = false) {
    uint32_t flags = 0;
    if (index == 0) flags |= 0x01 | (destination ? 0x08 : 0) | (destination && move ? 0x10 : 0) | (fetch ? 0x20 : 0);
    if (index + 1 == count) flags |= 0x02;
    if (entry.directory) flags |= 0x04;
    return flags;
}

inline ZVBytes manifestMessage(const ZVBytes& id, uint32_t index, uint32_t count, const ManifestEntry& entry,
                               const std::string& destination = "", std::optional<uint32_t> flags = std::nullopt) {
    ZVFileMessage message;
    message.type = ZVFileMessageType::manifest;
    message.flags = flags.value_or(manifestFlags(index, count, entry, !destination.empty()));
    message.sequence = index;
    message.transferID = id;
    message.payload = manifestPayload(index, count, entry, destination);
    return *message.encode();
}

inline ZVBytes sha256Of(const std::string& text) {
    auto digest = platform::sha256(bytesFromString(text));
    return ZVBytes(digest.begin(), digest.end());
}

inline mode_t modeOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

inline constexpr const char* kHostPeerName = "host-peer";
inline constexpr const char* kControllerPeerName = "controller-peer";

// A host-role and a controller-role bridge, each with its own temporary home, over the real
// loopback link; knobs for the receiving side's commit boundary and disk space.
class TransferPair {
public:
    using Boundary = std::function<void(ZVMacFileRole role, const std::string& step, const std::string& detail)>;

    TransferPair() {
        std::filesystem::create_directories(home(ZVMacFileRole::host));
        std::filesystem::create_directories(home(ZVMacFileRole::controller));
    }
    std::string home(ZVMacFileRole role) const {
        return folder_ / (role == ZVMacFileRole::host ? "host" : "controller");
    }
    std::string stagingRoot(ZVMacFileRole role) const { return home(role) + "/.cache/Corvessa/transfers"; }

    // Set before the first use of the pair.
    Boundary boundary;
    std::atomic<bool> hostDiskFull{false};
    // The controller's datagrams go to this port instead of the host's (see FileSessionPair).
    std::function<uint16_t(uint16_t hostPort)> route;
    // The host dispatcher's time-out for work that makes no progress; the programs' without one.
    std::optional<int64_t> hostTimeoutMilliseconds;
    // Changes a side's configuration last (its journal, say).
    std::function<void(ZVMacFileRole role, ZVMacFileBridge::Configuration&)> adjust;

    FileSessionPair& pair() {
        if (!pair_) {
            FileSessionPair::Options options;
            options.hostFilesystem = std::make_shared<ZVMacFileSystem>(home(ZVMacFileRole::host), "/", "/nonexistent");
            options.controllerFilesystem =
                std::make_shared<ZVMacFileSystem>(home(ZVMacFileRole::controller), "/", "/nonexistent");
            options.configure = [this](ZVMacFileRole role, ZVMacFileBridge::Configuration& configuration) {
                configureHome(configuration, home(role),
                              role == ZVMacFileRole::host ? kControllerPeerName : kHostPeerName);
                configuration.transactionBoundary = [this, role](const std::string& step, const std::string& detail) {
                    if (boundary) boundary(role, step, detail);
                };
                if (role == ZVMacFileRole::host)
                    configuration.availableCapacity = [this](const std::string&) -> std::optional<uint64_t> {
                        if (hostDiskFull) return 10;
                        return std::nullopt;
                    };
                if (adjust) adjust(role, configuration);
            };
            options.route = route;
            if (hostTimeoutMilliseconds) options.hostSettings.timeoutMilliseconds = *hostTimeoutMilliseconds;
            pair_ = std::make_unique<FileSessionPair>(options);
        }
        return *pair_;
    }
    FileSessionSide& host() { return pair().host(); }
    FileSessionSide& controller() { return pair().controller(); }
    FileSessionSide& side(ZVMacFileRole role) { return role == ZVMacFileRole::host ? host() : controller(); }
    void stop() { pair_.reset(); }

    // Transfer folders left in a side's staging root (its journal and retirement folders aside).
    std::vector<std::string> stagedFolders(ZVMacFileRole role) const {
        std::vector<std::string> names;
        if (!std::filesystem::exists(stagingRoot(role))) return names;
        for (const auto& entry : std::filesystem::directory_iterator(stagingRoot(role))) {
            std::string name = entry.path().filename();
            if (name == "resume" || name.rfind(".zelvane-retired-", 0) == 0) continue;
            names.push_back(name);
        }
        return names;
    }

private:
    TemporaryFolder folder_;
    std::unique_ptr<FileSessionPair> pair_;
};

// Names below a folder that a commit leaves only while it runs. A retirement folder is on its
// way out and may still be being emptied when the transfer reports its end, so the walk does not
// go into one, and an entry that vanishes under it is passed over.
inline std::vector<std::string> transactionFoldersBelow(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path current = pending.back();
        pending.pop_back();
        std::error_code error;
        for (fs::directory_iterator it(current, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename();
            if (name.rfind(".zelvane-transaction-", 0) == 0) found.push_back(it->path());
            std::error_code typeError;
            if (name.rfind(".zelvane-retired-", 0) != 0 && it->is_directory(typeError) && !it->is_symlink(typeError))
                pending.push_back(it->path());
        }
        if (error && error != std::errc::no_such_file_or_directory) throw fs::filesystem_error("walk", current, error);
    }
    return found;
}

inline std::string sha256Hex(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    platform::Sha256 hash;
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), std::streamsize(block.size()));
        if (in.gcount() > 0) hash.update(ZVByteView(reinterpret_cast<const uint8_t*>(block.data()), size_t(in.gcount())));
    }
    auto digest = hash.finish();
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) text += std::string{digits[b >> 4], digits[b & 15]};
    return text;
}

// Random bytes of a given size, written in blocks.
inline void writeRandomFile(const std::string& path, uint64_t size, uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t written = 0; written < size;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        size_t length = size_t(std::min<uint64_t>(size - written, block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(length));
        written += length;
    }
}

inline int64_t modifiedSecond(const std::string& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return int64_t(status.st_mtim.tv_sec);
}

inline ino_t inodeOf(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_ino;
}

// The published states with repeats of the same state folded.
inline std::vector<ZVMacTransferState> foldedStates(const std::vector<ZVMacTransferState>& states) {
    std::vector<ZVMacTransferState> folded;
    for (auto state : states)
        if (folded.empty() || folded.back() != state) folded.push_back(state);
    return folded;
}

}  // namespace corvessa::testing
