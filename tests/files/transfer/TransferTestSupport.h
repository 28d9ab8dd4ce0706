#pragma once
// Helpers of the transfer tests: a bridge with its own temporary home, a journal that can be
// told to refuse writes, manifest messages built byte by byte as a peer writes them, and the
// files of a test tree.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "FileServiceTestSupport.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "platform/Crypto.h"
#include "support/FileSessionPair.h"

namespace corvessa::testing {

// The real journal, with writes that can be refused on demand.
class RefusingJournal : public ZVMacTransferJournalAccess {
public:
    explicit RefusingJournal(std::shared_ptr<ZVMacTransferJournal> inner) : inner_(std::move(inner)) {}
    std::atomic<bool> refuseWrites{false};
    std::atomic<int> writes{0};

    bool writeRecord(std::string_view scope, ZVByteView id, ZVByteView plaintext) override {
        if (refuseWrites) return false;
        ++writes;
        return inner_->writeRecord(scope, id, plaintext);
    }
    std::vector<ZVMacTransferJournalRecord> listRecords(std::string_view scope) override {
        return inner_->listRecords(scope);
    }
    bool removeRecord(std::string_view scope, ZVByteView id) override { return inner_->removeRecord(scope, id); }
    bool removeSessionRecord(std::string_view scope, std::string_view epoch, ZVByteView id) override {
        return inner_->removeSessionRecord(scope, epoch, id);
    }
    int markClipboardCancelled(std::string_view scope, ZVByteView id) override {
        return inner_->markClipboardCancelled(scope, id);
    }
    std::shared_ptr<ZVRootedRetirement> makeRetirement(const ZVRootedDirectory::Pointer& folder) override {
        return inner_->makeRetirement(folder);
    }

private:
    std::shared_ptr<ZVMacTransferJournal> inner_;
};

inline std::shared_ptr<ZVMacTransferJournal> journalBelow(const std::string& home) {
    return ZVMacTransferJournal::create(home + "/.cache/Corvessa/transfers/resume",
                                        home + "/.local/share/corvessa/transfer-journal.key");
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

}  // namespace corvessa::testing
