// Feeds arbitrary bytes to the file message codec, to both roles' bridges as an incoming file
// message over a file system made up in memory, to a host-role bridge over a real temporary home
// (offers are staged there), to the peer's listing replies and to the parent's file-control line
// grammar, and traps:
//  - a decoded message that does not encode back to the very same bytes;
//  - an answer message that does not decode, carries another ID, or passes the batch limits;
//  - an answer or an early batch given to a message that is not a request;
//  - a decoded listing reply or control line that breaks its own rules;
//  - anything changed outside the temporary home: the folder holding it keeps exactly the home
//    and a sentinel folder, whose file keeps its content.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/transfer/ZVFileMessage.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacFileControlCommand.h"
#include "files/transfer/ZVMacFileListingReplies.h"
#include "files/transfer/ZVMacFileServiceMessages.h"

using namespace corvessa;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Folders whose size and names follow from their path, and operations that succeed or fail by
// the same rule.
class ImaginedFileSystem : public ZVMacFileSystemAccess {
public:
    const std::string& filesystemRoot() const override { return root_; }
    const std::string& home() const override { return home_; }
    std::vector<ZVMacFileRoot> roots() const override {
        return {ZVMacFileRoot{"Home", "/home/user", true, 3, 10, 20, ZVFileRootStyle::posix},
                ZVMacFileRoot{"Filesystem /", "/", true, 3, 0, 0, ZVFileRootStyle::posix}};
    }
    ZVMacVolumeCapacity capacity(const std::string&) const override { return {}; }
    ZVMacFilePage listPage(const std::string& path, int64_t index, int64_t size) const override {
        return pageOfListing(listFolder(path), index, size);
    }
    ZVMacFolderListing listFolder(const std::string& path) const override {
        ZVMacFolderListing listing;
        listing.path = path;
        if (path.empty() || path[0] != '/') {
            listing.error = 22;
            return listing;
        }
        size_t count = (path.size() * 211) % 1500;
        size_t nameBytes = 1 + path.size() % 254;
        if (path.size() % 5 == 0) listing.error = int32_t(path.size() % 120);
        for (size_t i = 0; i < count && listing.error == 0; ++i) {
            ZVMacFileEntry entry;
            entry.name = std::string(nameBytes, char('a' + i % 26));
            entry.path = path + "/" + entry.name;
            entry.size = i;
            entry.directory = i % 3 == 0;
            entry.symbolicLink = i % 7 == 0;
            listing.entries.push_back(std::move(entry));
        }
        return listing;
    }
    std::optional<std::string> canonicalExistingPath(const std::string& path) const override { return canonical(path); }
    std::optional<std::string> canonicalTargetPath(const std::string& path) const override { return canonical(path); }
    std::optional<std::string> canonicalPathThroughExistingAncestor(const std::string& path) const override {
        return canonical(path);
    }
    bool isAbsent(const std::string& path) const override { return path.size() % 3 == 0; }
    std::optional<ZVSystemError> createFolder(const std::string& path) const override { return outcome(path); }
    std::optional<ZVSystemError> createFolders(const std::string& path) const override { return outcome(path); }
    std::optional<ZVSystemError> moveItem(const std::string& from, const std::string&) const override {
        return outcome(from);
    }
    std::optional<ZVSystemError> copyItem(const std::string& from, const std::string&) const override {
        return outcome(from);
    }
    std::optional<ZVSystemError> removeItem(const std::string& path) const override { return outcome(path); }

private:
    static std::optional<std::string> canonical(const std::string& path) {
        if (!isValidPath(path)) return std::nullopt;
        return standardizedPath(path);
    }
    static bool isValidPath(const std::string& path) {
        if (path.empty() || path[0] != '/' || path.size() > 4095) return false;
        for (char c : path)
            if (uint8_t(c) < 0x20) return false;
        return true;
    }
    static std::optional<ZVSystemError> outcome(const std::string& path) {
        if (path.size() % 4 == 0) return std::nullopt;
        return ZVSystemError::posix(int32_t(path.size() % 110));
    }
    std::string root_ = "/";
    std::string home_ = "/home/user";
};

// Every message of a batch decodes, answers the request's ID and stays within the limits.
void checkBatch(const ZVMacPreparedFileResponseBatch& batch, const ZVBytes& id) {
    size_t total = 0;
    for (const auto& message : batch.messages) {
        check(message.wire.size() <= kMaximumBatchMessageBytes);
        total += message.wire.size();
        auto decoded = ZVFileMessage::decode(message.wire);
        check(decoded.has_value());
        check(decoded->transferID == id);
    }
    check(total <= kMaximumBatchBytes);
    check(int64_t(total) == batch.byteCount);
}

bool isRequest(ZVFileMessageType type) {
    return type == ZVFileMessageType::listRequest || type == ZVFileMessageType::rootsRequest ||
           type == ZVFileMessageType::mkdirRequest || type == ZVFileMessageType::operationRequest;
}

// A folder holding the temporary home and a sentinel folder beside it; removed at exit.
class Sandbox {
public:
    Sandbox() {
        char pattern[] = "/tmp/corvessa-fuzz-files-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        base_ = std::filesystem::canonical(pattern);
        std::filesystem::create_directories(base_ / "home");
        std::filesystem::create_directories(base_ / "outside/folder");
        std::ofstream(base_ / "outside/folder/file") << kSentinel;
    }
    ~Sandbox() {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    std::string home() const { return (base_ / "home").string(); }
    // Everything outside the home is as it was made.
    void check() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(base_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        check(names == std::vector<std::string>{"home", "outside"});
        size_t count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(base_ / "outside")) {
            (void)entry;
            ++count;
        }
        check(count == 2);
        std::ifstream in(base_ / "outside/folder/file");
        std::string content((std::istreambuf_iterator<char>(in)), {});
        check(content == kSentinel);
    }
    // Back to an empty home.
    void clearHome() const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(base_ / "home")) std::filesystem::remove_all(entry, ignored);
    }

private:
    static void check(bool condition) {
        if (!condition) std::abort();
    }
    static constexpr const char* kSentinel = "left alone";
    std::filesystem::path base_;
};

void placeBelow(ZVMacFileBridge::Configuration& configuration, const std::string& home, const std::string& peer) {
    configuration.peerIdentity = peer;
    configuration.receiveRoot = home + "/Downloads/Corvessa";
    configuration.stagingRoot = home + "/.cache/Corvessa/transfers";
    configuration.journal = ZVMacTransferJournal::create(home + "/.cache/Corvessa/transfers/resume",
                                                         home + "/.local/share/corvessa/transfer-journal.key");
}

// Imagined bridges have no peer, so an offer to them never opens a destination.
std::shared_ptr<ZVMacFileBridge> makeBridge(ZVMacFileRole role, const Sandbox& sandbox) {
    ZVMacFileBridge::Configuration configuration;
    configuration.role = role;
    configuration.filesystem = std::make_shared<ImaginedFileSystem>();
    placeBelow(configuration, sandbox.home(), "");
    configuration.send = [](const ZVBytes& message, ZVReliablePriority) {
        check(ZVFileMessage::decode(message).has_value());
        return true;
    };
    configuration.sendBatch = [](const std::vector<ZVMacPreparedFileResponse>& messages) {
        for (const auto& message : messages) check(ZVFileMessage::decode(message.wire).has_value());
        return true;
    };
    return ZVMacFileBridge::create(std::move(configuration));
}

// A host over the real home, which is also its whole file system.
std::shared_ptr<ZVMacFileBridge> makeDiskBridge(const Sandbox& sandbox) {
    ZVMacFileBridge::Configuration configuration;
    configuration.role = ZVMacFileRole::host;
    configuration.filesystem = std::make_shared<ZVMacFileSystem>(sandbox.home(), sandbox.home(), sandbox.home() + "/v");
    placeBelow(configuration, sandbox.home(), "fuzz-peer");
    configuration.send = [](const ZVBytes& message, ZVReliablePriority) {
        check(ZVFileMessage::decode(message).has_value());
        return true;
    };
    return ZVMacFileBridge::create(std::move(configuration));
}

void checkListingReplies(ZVByteView payload) {
    if (auto roots = decodeRootsPage(payload)) {
        for (const auto& root : *roots) check(isValidRemotePath(root.path));
    }
    for (bool isError : {false, true}) {
        auto page = decodeListPage(payload, isError);
        if (!page) continue;
        if (isError) check(page->entries.empty() && page->error != 0 && uint32_t(page->reason) >= 1);
        for (const auto& entry : page->entries) check(joinRemotePath(entry.name, page->path) == entry.path);
    }
}

void checkControlLine(ZVByteView bytes) {
    std::string line(bytes.begin(), bytes.end());
    auto command = parseFileControlCommand(line);
    if (!command) return;
    check(line.size() <= kMaximumFileControlLineBytes && command->transferID.size() == 16);
    check(uint32_t(command->decision) >= 1 && uint32_t(command->decision) <= 4 && command->entryIndex >= 0);
    check(fileControlTransferID(line) == command->transferID);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Sandbox sandbox;
    static auto host = makeBridge(ZVMacFileRole::host, sandbox);
    static auto controller = makeBridge(ZVMacFileRole::controller, sandbox);
    static auto disk = makeDiskBridge(sandbox);
    static uint64_t inputs = 0;
    ZVByteView bytes(data, size);
    // Transfers pile up to the limit; a fresh host over an empty home now and then keeps the
    // intake reachable.
    if (++inputs % 512 == 0) {
        disk.reset();
        sandbox.clearHome();
        disk = makeDiskBridge(sandbox);
    }

    auto message = ZVFileMessage::decode(bytes);
    if (auto version = ZVFileMessage::peekVersion(bytes); message) check(version == 4);
    if (message) {
        auto again = message->encode();
        check(again && *again == ZVBytes(data, data + size));
        if (auto request = decodeListRequest(*message)) {
            check(encodeListRequest(request->path, request->pageSize) == message->payload);
        }
    }

    for (const auto& bridge : {host, controller}) {
        bool early = false;
        auto answer = bridge->prepareRequestResponse(
            bytes, [] { return false; },
            [&](const ZVMacPreparedFileResponseBatch& batch) {
                check(message.has_value());
                checkBatch(batch, message->transferID);
                early = true;
                return true;
            });
        if (answer) {
            check(message.has_value());
            checkBatch(*answer, message->transferID);
        }
        bool refused = message && bridge->controllerRefusalReplies(*message).has_value();
        if ((answer || early) && !refused) check(isRequest(message->type));
        bridge->handleMessage(bytes, std::nullopt);
    }
    disk->handleMessage(bytes, std::nullopt);
    if (message) checkListingReplies(message->payload);
    checkControlLine(bytes);
    sandbox.check();
    return 0;
}
