#include "common/Hex.h"

namespace corvessa {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One pair as a base-16 number parser reads it: two digits, or a sign with one digit
// ("+7" is 7, "-0" is 0); anything else does not read.
std::optional<uint8_t> readPair(char a, char b) {
    int hi = hexDigit(a), lo = hexDigit(b);
    if (hi >= 0 && lo >= 0) return uint8_t(hi * 16 + lo);
    if (a == '+' && lo >= 0) return uint8_t(lo);
    if (a == '-' && lo == 0) return uint8_t(0);
    return std::nullopt;
}

}  // namespace

std::string hexStringFromData(ZVByteView data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(data.size() * 2);
    for (size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

std::optional<ZVBytes> decodeHexSubstring(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    ZVBytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        auto byte = readPair(text[i], text[i + 1]);
        if (!byte) return std::nullopt;
        out.push_back(*byte);
    }
    return out;
}

std::optional<ZVBytes> decodeSessionKeyHex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    return decodeHexSubstring(text);
}

}  // namespace corvessa
