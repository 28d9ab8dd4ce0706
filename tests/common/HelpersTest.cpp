#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ArgumentReader.h"
#include "common/EventLine.h"
#include "common/Hex.h"
#include "common/LittleEndian.h"

using namespace corvessa;

TEST(EventLine, WritesOneWholeLine) {
    std::string captured;
    setStandardOutputSinkForTesting([&](std::string_view text) { captured += text; });
    emitEventLine(R"({"type":"negotiating"})");
    setStandardOutputSinkForTesting(nullptr);
    EXPECT_EQ(captured, "ZV_EVENT {\"type\":\"negotiating\"}\n");
}

TEST(EventLine, QuotesOutsideText) {
    EXPECT_EQ(escapeJSONString("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
    EXPECT_EQ(jsonStringLiteral(""), "\"\"");
    // Broken UTF-8 is repaired, never passed through raw.
    std::string quoted = escapeJSONString(std::string("x\xff", 2));
    EXPECT_EQ(quoted.front(), '"');
    EXPECT_EQ(quoted.find('\xff'), std::string::npos);
}

TEST(EventLine, PrefixCharactersNeverSplitsACharacter) {
    EXPECT_EQ(prefixCharacters("abcdef", 4), "abcd");
    EXPECT_EQ(prefixCharacters("ab", 16), "ab");
    // "é" is two bytes, "中" three: a cut at 2 characters keeps both whole.
    EXPECT_EQ(prefixCharacters("\xc3\xa9\xe4\xb8\xad" "x", 2), "\xc3\xa9\xe4\xb8\xad");
}

TEST(IntegerArgument, ParsesOnlyWholeSignedDecimals) {
    std::vector<std::string> args = {"12a", "+", "", "+42", "-7", "9223372036854775808", "-9223372036854775808"};
    struct Case { int index; int64_t expected; } cases[] = {
        {0, 99}, {1, 99}, {2, 99}, {3, 42}, {4, -7}, {5, 99}, {6, INT64_MIN}, {7, 99}, {-1, 99},
    };
    for (auto c : cases) EXPECT_EQ(integerArgument(args, c.index, 99), c.expected) << c.index;
}

TEST(LittleEndian, ReadsInsideTheBufferOnly) {
    ZVBytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(readLittleEndianUInt32(5, data));
    EXPECT_EQ(readLittleEndianUInt32(4, data), 0x08070605u);
    EXPECT_EQ(readLittleEndianUInt16(0, data), 0x0201u);
    EXPECT_EQ(readLittleEndianUInt64(0, data), 0x0807060504030201ull);
    EXPECT_FALSE(readLittleEndianUInt16(-1, data));
    EXPECT_FALSE(readLittleEndianUInt64(1, data));
}

TEST(Hex, EncodesAndDecodes) {
    EXPECT_EQ(hexStringFromData(ZVBytes{0x00, 0x0f, 0xa0}), "000fa0");
    EXPECT_EQ(hexStringFromData(ZVBytes{}), "");
    EXPECT_FALSE(decodeHexSubstring("ABc"));
    EXPECT_FALSE(decodeHexSubstring("0g"));
    EXPECT_EQ(decodeHexSubstring("00fF"), (ZVBytes{0x00, 0xff}));
    EXPECT_EQ(decodeHexSubstring(""), ZVBytes{});
    // A sign with one digit reads as that digit, as the platform's number parser has it.
    EXPECT_EQ(decodeHexSubstring("+7-0"), (ZVBytes{7, 0}));
    EXPECT_FALSE(decodeHexSubstring("-1"));
}

TEST(Hex, SessionKeyNeedsExactly64Digits) {
    std::string key(64, 'a');
    EXPECT_EQ(decodeSessionKeyHex(key)->size(), 32u);
    EXPECT_FALSE(decodeSessionKeyHex(std::string(63, 'a')));
    EXPECT_FALSE(decodeSessionKeyHex(std::string(65, 'a')));
    key[10] = 'z';
    EXPECT_FALSE(decodeSessionKeyHex(key));
}
