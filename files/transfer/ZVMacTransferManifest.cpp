#include "files/transfer/ZVMacTransferManifest.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/LittleEndian.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "platform/Collation.h"
#include "platform/Crypto.h"
#include "platform/FileSystem.h"

namespace corvessa {

namespace {

constexpr size_t kDigestBlockBytes = 1'048'576;

}  // namespace

void ZVManifestHasher::add(const ZVMacTransferEntry& entry) {
    ZVBytes fields(entry.manifestPath.begin(), entry.manifestPath.end());
    fields.push_back(0);
    appendLE64(fields, entry.size);
    appendLE64(fields, entry.modifiedTime);
    fields.push_back(entry.directory ? 1 : 0);
    fields.insert(fields.end(), entry.digest.begin(), entry.digest.end());
    hash_.update(fields);
    ++count_;
}

ZVBytes ZVManifestHasher::digest() const {
    auto digest = hash_.peek();
    return ZVBytes(digest.begin(), digest.end());
}

ZVBytes manifestHash(const std::vector<ZVMacTransferEntry>& entries) {
    ZVManifestHasher hasher;
    for (const auto& entry : entries) hasher.add(entry);
    return hasher.digest();
}

ZVBytes sha256OfFile(const std::string& path, const std::function<bool()>& cancelled) {
    std::vector<uint8_t> buffer;
    return sha256OfFile(path, cancelled, buffer);
}

ZVBytes sha256OfFile(const std::string& path, const std::function<bool()>& cancelled, std::vector<uint8_t>& block) {
    struct stat before {}, after {};
    return sha256OfFile(path, cancelled, block, before, after);
}

ZVBytes sha256OfFile(const std::string& path, const std::function<bool()>& cancelled, std::vector<uint8_t>& block,
                     struct stat& before, struct stat& after) {
    auto isCancelled = [&] { return cancelled && cancelled(); };
    if (isCancelled()) throwPosix(ZVPosixCode::cancelled);
    platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) throwErrno();
    if (::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode)) throwPosix(ZVPosixCode::invalidArgument);
    platform::Sha256 hash;
    if (block.size() != kDigestBlockBytes) block.resize(kDigestBlockBytes);
    for (;;) {
        ssize_t count = ::read(file.get(), block.data(), block.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            throwErrno();
        }
        if (count == 0) break;
        hash.update(ZVByteView(block.data(), size_t(count)));
        if (isCancelled()) throwPosix(ZVPosixCode::cancelled);
    }
    if (::fstat(file.get(), &after) != 0) throwErrno();
    auto digest = hash.finish();
    return ZVBytes(digest.begin(), digest.end());
}

std::optional<std::string> readLengthPrefixedText(ZVByteView payload, size_t& offset, bool requireAbsolutePath) {
    if (offset > payload.size() || payload.size() - offset < 2) return std::nullopt;
    uint16_t length = loadLE16(payload.data() + offset);
    offset += 2;
    if (length == 0 || payload.size() - offset < length) return std::nullopt;
    std::string text(payload.begin() + ptrdiff_t(offset), payload.begin() + ptrdiff_t(offset + length));
    if (!platform::isValidUTF8(text)) return std::nullopt;
    if (requireAbsolutePath && !isValidLocalAbsolutePath(text)) return std::nullopt;
    offset += length;
    return text;
}

std::string remotePathLastComponent(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    size_t separator = path.find_last_of("/\\");
    if (separator == std::string_view::npos) return std::string(path);
    return std::string(path.substr(separator + 1));
}

std::string relativePathFirstComponent(std::string_view path) {
    return std::string(path.substr(0, path.find('/')));
}

}  // namespace corvessa
