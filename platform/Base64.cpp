#include "platform/Base64.h"

#include <openssl/evp.h>

namespace corvessa::platform {

namespace {

bool isAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> bytes) {
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), int(bytes.size()));
    text.resize(size_t(written < 0 ? 0 : written));
    return text;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
    // EVP_DecodeBlock skips surrounding white space and keeps the padding's zero bytes: the
    // strict form is checked here, the decoding is OpenSSL's.
    if (text.size() % 4 != 0 || text.size() > size_t(INT32_MAX) / 2) return std::nullopt;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=') {
            if (i + 2 < text.size()) return std::nullopt;
            ++padding;
        } else if (padding != 0 || !isAlphabet(c)) {
            return std::nullopt;
        }
    }
    std::vector<uint8_t> bytes(text.size() / 4 * 3);
    if (text.empty()) return bytes;
    int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (decoded < 0 || size_t(decoded) != bytes.size()) return std::nullopt;
    bytes.resize(bytes.size() - padding);
    return bytes;
}

}  // namespace corvessa::platform
