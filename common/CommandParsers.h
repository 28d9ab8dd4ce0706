#pragma once
// Strict parsers and text predicates shared by both programs' launch arguments and command lines.
// Every parser refuses rather than guesses: a parent line that does not match exactly is dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

// Splits at every blank (U+0020) and drops empty pieces; tabs stay inside words.
std::vector<std::string_view> splitOnSpaces(std::string_view line);
// Splits at runs of any ASCII white space (space, tab, line feed, vertical tab, form feed, return).
std::vector<std::string_view> splitOnWhitespace(std::string_view line);
// Splits at every separator, keeping empty pieces.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator);

// Each predicate is false for the empty text.
bool containsNonPrintableASCII(std::string_view text);   // a byte outside 0x20..0x7E
bool containsNonTokenCharacter(std::string_view text);   // a byte outside A-Z a-z 0-9 _ -
bool containsNonHexDigit(std::string_view text);         // a byte outside 0-9 A-F a-f
bool containsControlCharacter(std::string_view text);    // a scalar of category Cc or Cf
bool containsASCIIControl(std::string_view text);        // a scalar below U+0020, or U+007F

// 1 to 64 bytes of A-Z, a-z, 0-9, "_" and "-".
bool isValidRequestToken(std::string_view text);
// The same rule, applied to one word of a command line.
bool isValidRequestTokenSubstring(std::string_view text);
// Exactly 64 bytes of 0-9, A-F, a-f.
bool isHex64Substring(std::string_view text);
// Exactly 24 bytes of 0-9 and a-f.
bool isValidScopeToken(std::string_view text);

// 1 to 5 ASCII digits with a value 1..65535 (leading zeros allowed).
std::optional<uint16_t> parsePortNumber(std::string_view text);
// 1 to 5 ASCII digits with a value minimum..65535.
std::optional<uint16_t> parseUInt16AtLeast(std::string_view text, uint16_t minimum);
// One or more ASCII digits with a value 0..65535 (no sign).
std::optional<uint16_t> parseDecimalUInt16(std::string_view text);
// 1 to 10 ASCII digits with a value 1..4294967295.
std::optional<uint32_t> parseNonZeroUInt32(std::string_view text);
// An unsigned 32-bit value in its shortest decimal form: no sign, no leading zero ("0" itself is fine).
std::optional<uint32_t> parseCanonicalUInt32(std::string_view text);
// An optional "-" then ASCII digits only, value -2399..1000.
std::optional<int32_t> parseStartOffsetMilliseconds(std::string_view text);
// 1 to 16 ASCII digits, value 0..2^53-1.
std::optional<uint64_t> parseTimestampMilliseconds(std::string_view text);

// request + "|" + token when the request is a request token and the token 64 hexadecimal digits.
std::optional<std::string> makeAdminSessionBinding(std::string_view request, std::string_view token);
// Whether a binding belongs to the request: it begins with the request followed by "|".
bool adminBindingMatches(std::string_view binding, std::string_view request);

}  // namespace corvessa
