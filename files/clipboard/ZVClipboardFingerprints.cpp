#include "files/clipboard/ZVClipboardFingerprints.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/Crypto.h"

namespace corvessa {

namespace {

constexpr size_t kTextLimit = 1048576;
constexpr size_t kMostPaths = 128;

// The path with "." and ".." components and repeated slashes removed, as a standardised file
// URL names it.
std::string standardisedPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::string result;
    for (const auto& part : parts) result += "/" + part;
    return result.empty() ? "/" : result;
}

void feedLE(platform::Sha256& hash, uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(value >> (8 * i));
    hash.update(std::span<const uint8_t>(bytes, 8));
}

ZVBytes digestBytes(const platform::Sha256Digest& digest) { return ZVBytes(digest.begin(), digest.end()); }

}  // namespace

std::optional<ZVBytes> fingerprintClipboardText(const std::string& text) {
    if (text.size() >= kTextLimit || text.find('\0') != std::string::npos) return std::nullopt;
    std::string normalised;
    normalised.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normalised.push_back(text[i]);
    }
    return digestBytes(platform::sha256(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(normalised.data()), normalised.size())));
}

std::optional<ZVBytes> fingerprintClipboardFiles(const std::vector<std::string>& paths) {
    if (paths.empty() || paths.size() > kMostPaths) return std::nullopt;
    platform::Sha256 hash;
    for (const auto& path : paths) {
        if (path.empty() || path.front() != '/') return std::nullopt;
        std::string standard = standardisedPath(path);
        struct stat info {};
        if (::lstat(standard.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return std::nullopt;
        hash.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(standard.data()), standard.size() + 1));
        int64_t size = S_ISDIR(info.st_mode) || info.st_size < 0 ? 0 : int64_t(info.st_size);
        feedLE(hash, uint64_t(size));
        double modified = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
        uint64_t bits;
        std::memcpy(&bits, &modified, sizeof(bits));
        feedLE(hash, bits);
    }
    return digestBytes(hash.finish());
}

}  // namespace corvessa
