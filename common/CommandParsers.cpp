#include "common/CommandParsers.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace corvessa {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isTokenCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' || c == '-';
}

bool isHexDigit(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!isDigit(c)) return false;
    }
    return true;
}

// Digits only; the caller bounds the length so the value cannot overflow.
uint64_t digitValue(std::string_view digits) {
    uint64_t value = 0;
    for (char c : digits) value = value * 10 + uint64_t(c - '0');
    return value;
}

bool isASCIIWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Calls visit for every Unicode scalar; a byte that does not start a valid sequence is given as
// U+FFFD so that broken text never hides a control character behind a bad lead byte.
template <typename Visit>
bool anyScalar(std::string_view text, Visit visit) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = int32_t(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 scalar;
        U8_NEXT(bytes, i, length, scalar);
        if (scalar < 0) scalar = 0xFFFD;
        if (visit(scalar)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string_view> splitOnSpaces(std::string_view line) {
    std::vector<std::string_view> pieces;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) pieces.push_back(line.substr(start, i - start));
    }
    return pieces;
}

std::vector<std::string_view> splitOnWhitespace(std::string_view line) {
    std::vector<std::string_view> pieces;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isASCIIWhitespace(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isASCIIWhitespace(line[i])) ++i;
        if (i > start) pieces.push_back(line.substr(start, i - start));
    }
    return pieces;
}

std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool containsNonPrintableASCII(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return true;
    }
    return false;
}

bool containsNonTokenCharacter(std::string_view text) {
    for (char c : text) {
        if (!isTokenCharacter(c)) return true;
    }
    return false;
}

bool containsNonHexDigit(std::string_view text) {
    for (char c : text) {
        if (!isHexDigit(c)) return true;
    }
    return false;
}

bool containsControlCharacter(std::string_view text) {
    return anyScalar(text, [](UChar32 scalar) {
        int8_t category = u_charType(scalar);
        return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
    });
}

bool containsASCIIControl(std::string_view text) {
    return anyScalar(text, [](UChar32 scalar) { return scalar < 0x20 || scalar == 0x7F; });
}

bool isValidRequestToken(std::string_view text) {
    return !text.empty() && text.size() <= 64 && !containsNonTokenCharacter(text);
}

bool isValidRequestTokenSubstring(std::string_view text) { return isValidRequestToken(text); }

bool isHex64Substring(std::string_view text) { return text.size() == 64 && !containsNonHexDigit(text); }

bool isValidScopeToken(std::string_view text) {
    if (text.size() != 24) return false;
    for (char c : text) {
        if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

std::optional<uint16_t> parsePortNumber(std::string_view text) { return parseUInt16AtLeast(text, 1); }

std::optional<uint16_t> parseUInt16AtLeast(std::string_view text, uint16_t minimum) {
    if (text.size() > 5 || !allDigits(text)) return std::nullopt;
    uint64_t value = digitValue(text);
    if (value < minimum || value > 65535) return std::nullopt;
    return uint16_t(value);
}

std::optional<uint16_t> parseDecimalUInt16(std::string_view text) {
    if (!allDigits(text)) return std::nullopt;
    // Leading zeros may make the text long; only the significant digits can overflow.
    size_t first = text.find_first_not_of('0');
    std::string_view significant = first == std::string_view::npos ? std::string_view() : text.substr(first);
    if (significant.size() > 5) return std::nullopt;
    uint64_t value = digitValue(significant);
    if (value > 65535) return std::nullopt;
    return uint16_t(value);
}

std::optional<uint32_t> parseNonZeroUInt32(std::string_view text) {
    if (text.size() > 10 || !allDigits(text)) return std::nullopt;
    uint64_t value = digitValue(text);
    if (value < 1 || value > 0xFFFFFFFFull) return std::nullopt;
    return uint32_t(value);
}

std::optional<uint32_t> parseCanonicalUInt32(std::string_view text) {
    if (text.size() > 10 || !allDigits(text)) return std::nullopt;
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    uint64_t value = digitValue(text);
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return uint32_t(value);
}

std::optional<int32_t> parseStartOffsetMilliseconds(std::string_view text) {
    bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    if (!allDigits(digits)) return std::nullopt;
    size_t first = digits.find_first_not_of('0');
    std::string_view significant = first == std::string_view::npos ? std::string_view() : digits.substr(first);
    if (significant.size() > 5) return std::nullopt;
    int64_t value = int64_t(digitValue(significant));
    if (negative) value = -value;
    if (value < -2399 || value > 1000) return std::nullopt;
    return int32_t(value);
}

std::optional<uint64_t> parseTimestampMilliseconds(std::string_view text) {
    if (text.size() > 16 || !allDigits(text)) return std::nullopt;
    uint64_t value = digitValue(text);
    if (value > 9007199254740991ull) return std::nullopt;
    return value;
}

std::optional<std::string> makeAdminSessionBinding(std::string_view request, std::string_view token) {
    if (!isValidRequestToken(request) || !isHex64Substring(token)) return std::nullopt;
    std::string binding(request);
    binding.push_back('|');
    binding.append(token);
    return binding;
}

bool adminBindingMatches(std::string_view binding, std::string_view request) {
    return binding.size() > request.size() && binding.substr(0, request.size()) == request &&
           binding[request.size()] == '|';
}

}  // namespace corvessa
