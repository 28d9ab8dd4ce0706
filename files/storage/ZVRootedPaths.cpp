#include "files/storage/ZVRootedPaths.h"

#include "files/storage/ZVStorageError.h"

#include <span>

#include "common/Hex.h"
#include "platform/Crypto.h"

namespace corvessa {

namespace {

constexpr size_t kMaximumComponentBytes = 255;
constexpr size_t kMaximumPathBytes = 4095;
constexpr size_t kMaximumRelativePathBytes = 1024;

// Pieces between separators, empty pieces kept.
std::vector<std::string_view> cut(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find_first_of(separators, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::vector<std::string> splitRootedPathComponents(std::string_view path) {
    std::vector<std::string> components;
    for (std::string_view piece : cut(path, "/")) {
        if (piece.empty() || piece == "." || piece == ".." || piece.size() > kMaximumComponentBytes ||
            piece.find('\0') != std::string_view::npos)
            throwPosix(ZVPosixCode::invalidArgument);
        components.emplace_back(piece);
    }
    return components;
}

std::string singleRootedComponent(std::string_view name) {
    auto components = splitRootedPathComponents(name);
    if (components.size() != 1) throwPosix(ZVPosixCode::invalidArgument);
    return std::move(components.front());
}

bool containsControlByte(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

bool isValidLocalAbsolutePath(std::string_view text) {
    return !text.empty() && text.size() <= kMaximumPathBytes && text[0] == '/' && !containsControlByte(text);
}

bool isValidRemotePath(std::string_view text) {
    if (text.empty() || text.size() > kMaximumPathBytes || containsControlByte(text)) return false;
    if (text[0] == '/') return true;
    if (text.size() >= 3 && isAsciiLetter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/')) return true;
    if (text.size() >= 5 && text[0] == '\\' && text[1] == '\\') {
        auto pieces = cut(text.substr(2), "\\/");
        return pieces.size() >= 2 && !pieces[0].empty() && !pieces[1].empty();
    }
    return false;
}

bool isValidRelativePath(std::string_view text) {
    if (text.empty() || text.size() > kMaximumRelativePathBytes) return false;
    if (text.front() == '/' || text.back() == '/') return false;
    if (text.find('\\') != std::string_view::npos || containsControlByte(text)) return false;
    for (std::string_view piece : cut(text, "/"))
        if (piece.empty() || piece == "." || piece == "..") return false;
    return true;
}

bool isPathWithinRoot(std::string_view path, std::string_view root) {
    if (root == "/") return !path.empty() && path[0] == '/';
    if (path == root) return true;
    return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

std::string stagedFilePath(std::string_view relativePath) {
    size_t slash = relativePath.rfind('/');
    std::string_view folders = slash == std::string_view::npos ? std::string_view() : relativePath.substr(0, slash + 1);
    std::string_view leaf = slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);
    auto digest = platform::sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(leaf.data()), leaf.size()));
    return std::string(folders) + hexStringFromData(ZVByteView(digest.data(), 20)) + ".part";
}

}  // namespace corvessa
