#pragma once
// Helpers of the file-service tests: temporary folders, file messages built byte by byte as the
// peer would write them (independently of the product's encoders), and a file system whose
// listings can be held back.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/Bytes.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/transfer/ZVFileMessage.h"
#include "platform/Crypto.h"

namespace corvessa::testing {

class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::filesystem::path& base = "/tmp") {
        std::string pattern = (base / "corvessa-files-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = std::filesystem::canonical(pattern);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Little-endian bytes written one field at a time.
class Wire {
public:
    Wire& u8(uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    Wire& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    Wire& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    Wire& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    Wire& text(std::string_view t) {
        bytes_.insert(bytes_.end(), t.begin(), t.end());
        return *this;
    }
    Wire& raw(const ZVBytes& b) {
        // Grown, then filled: GCC 12 misjudges an insert into the empty vector as out of bounds.
        size_t at = bytes_.size();
        bytes_.resize(at + b.size());
        std::copy(b.begin(), b.end(), bytes_.begin() + ptrdiff_t(at));
        return *this;
    }
    const ZVBytes& bytes() const { return bytes_; }
    operator ZVBytes() const { return bytes_; }

private:
    ZVBytes bytes_;
};

// A whole "ZVDF" message of version 4, flags 0 and sequence 0.
inline ZVBytes fileMessageBytes(uint16_t type, const ZVBytes& id, const ZVBytes& payload) {
    return Wire().text("ZVDF").u16(4).u16(type).u32(0).u32(0).u32(uint32_t(payload.size())).raw(id).raw(payload);
}

inline ZVBytes requestID(uint8_t seed) {
    ZVBytes id(16);
    for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(seed * 31 + i);
    return id;
}

inline ZVBytes listRequestPayload(uint32_t pageSize, const std::string& path) {
    return Wire().u32(pageSize).u16(uint16_t(path.size())).text(path);
}

// An operationRequest payload: operation, sources, destination (empty for none).
inline ZVBytes operationPayload(uint16_t operation, const std::vector<std::string>& sources,
                                const std::string& destination) {
    Wire wire;
    wire.u16(operation).u16(uint16_t(sources.size())).u32(0).u16(uint16_t(destination.size())).u16(0);
    for (const auto& source : sources) wire.u16(uint16_t(source.size())).text(source);
    return wire.text(destination);
}

inline ZVBytes operationResultPayload(uint32_t status, const std::string& text, uint32_t reason) {
    return Wire().u32(status).u16(uint16_t(text.size())).text(text).u32(reason);
}

inline ZVBytes listErrorPayload(const std::string& path, uint32_t page, uint32_t error, uint32_t reason) {
    return Wire().u16(uint16_t(path.size())).u16(0).u32(page).u32(0).u32(error).text(path).u32(reason);
}

inline ZVBytes reasonPayload(uint32_t reason) { return Wire().u32(reason); }

// A file message with flags, as the product encodes it.
inline ZVBytes flaggedFileMessage(ZVFileMessageType type, const ZVBytes& id, const ZVBytes& payload, uint32_t flags) {
    ZVFileMessage message;
    message.type = type;
    message.flags = flags;
    message.transferID = id;
    message.payload = payload;
    return *message.encode();
}

// A manifest of one 5-byte file (content "hello", its digest) under `name`, first and last,
// naming a destination or not.
inline ZVBytes helloOfferMessage(const ZVBytes& id, const std::string& name,
                                 const std::optional<std::string>& destination = std::nullopt) {
    auto digest = platform::sha256(ZVBytes{'h', 'e', 'l', 'l', 'o'});
    Wire wire;
    wire.u32(0).u32(1).u64(5).u64(0).u16(uint16_t(name.size())).u8(0).u8(0).raw(ZVBytes(digest.begin(), digest.end()));
    wire.text(name);
    if (destination) wire.u16(uint16_t(destination->size())).text(*destination);
    return flaggedFileMessage(ZVFileMessageType::manifest, id, wire, 0x01 | 0x02 | (destination ? 0x08 : 0));
}

// A manifest offering one 5-byte file named offered.txt (digest 32 x 7) into the destination;
// a fetched one ends with the fetch request it answers (16 x 9).
inline ZVBytes oneFileOfferPayload(const std::string& destination, bool fetched) {
    Wire wire;
    wire.u32(0).u32(1).u64(5).u64(0).u16(11).u8(0).u8(0).raw(ZVBytes(32, 7)).text("offered.txt");
    wire.u16(uint16_t(destination.size())).text(destination);
    if (fetched) wire.raw(ZVBytes(16, 9));
    return wire;
}

// A clipboardFiles payload: origin 16 x 3, the generation, the entries' digest 32 x 4, the
// transfer, then the folder and one name.
inline ZVBytes clipboardFilesPayload(const ZVBytes& transferID, const std::string& folder, const std::string& name,
                                     uint64_t generation = 1) {
    return Wire()
        .raw(ZVBytes(16, 3))
        .u64(generation)
        .raw(ZVBytes(32, 4))
        .raw(transferID)
        .u16(uint16_t(folder.size()))
        .u16(1)
        .u32(uint32_t(2 + name.size()))
        .text(folder)
        .u16(uint16_t(name.size()))
        .text(name);
}

// A clipboardFiles announcement of one name into the folder, under its own generation.
inline ZVBytes clipboardAnnouncementMessage(const ZVBytes& id, uint64_t generation, const std::string& folder,
                                            const std::string& name) {
    return flaggedFileMessage(ZVFileMessageType::clipboardFiles, id, clipboardFilesPayload(id, folder, name, generation),
                              0);
}

// Every item below a folder: its mode, and the bytes of a file or the target of a link.
inline std::map<std::string, std::string> folderSnapshot(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> items;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        struct stat status {};
        ::lstat(it->path().c_str(), &status);
        std::string value = std::to_string(status.st_mode) + ":";
        if (S_ISREG(status.st_mode)) value += readFile(it->path().string());
        if (S_ISLNK(status.st_mode)) value += fs::read_symlink(it->path()).string();
        items[fs::relative(it->path(), folder).string()] = value;
    }
    return items;
}

// Lets every listing of one folder wait until released; the rest list at once.
class StallingFileSystem : public ZVMacFileSystem {
public:
    StallingFileSystem(const std::string& home, std::string stalledFolder)
        : ZVMacFileSystem(home, "/", home + "/no-volumes"), stalled_(std::move(stalledFolder)) {}

    ZVMacFolderListing listFolder(const std::string& path) const override {
        if (path == stalled_) {
            std::unique_lock<std::mutex> guard(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(guard, [&] { return released_; });
        }
        return ZVMacFileSystem::listFolder(path);
    }
    // Waits until that many listings of the stalled folder have begun.
    bool waitForStalled(int count) const {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return entered_ >= count; });
    }
    void release() const {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::string stalled_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int entered_ = 0;
    mutable bool released_ = false;
};

}  // namespace corvessa::testing
