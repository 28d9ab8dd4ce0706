#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/CommandParsers.h"

using namespace corvessa;

TEST(CommandParsers, SplitsOnBlanksOnly) {
    auto pieces = splitOnSpaces("  ZV_PEER  a\tb   c ");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], "ZV_PEER");
    EXPECT_EQ(pieces[1], "a\tb");  // a tab is part of a word
    EXPECT_EQ(pieces[2], "c");
    EXPECT_TRUE(splitOnSpaces("   ").empty());

    auto words = splitOnWhitespace("ZV_SETTINGS\thost \t 60\r\n");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[2], "60");

    auto fields = splitKeepingEmpty("features1:abc::60:", ':');
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[2], "");
    EXPECT_EQ(fields[4], "");
    EXPECT_EQ(splitKeepingEmpty("", ',').size(), 1u);
}

TEST(CommandParsers, TextPredicates) {
    struct Case { const char* text; bool nonPrintable, nonToken, nonHex, control, asciiControl; };
    const Case cases[] = {
        {"", false, false, false, false, false},
        {"abc-_Z9", false, false, true, false, false},
        {"00aaFF", false, false, false, false, false},
        {"a b", false, true, true, false, false},
        {"a\tb", true, true, true, true, true},
        {"a\x7f", true, true, true, true, true},
        {"caf\xc3\xa9", true, true, true, false, false},             // é: printable, not ASCII
        {"x\xe2\x80\x8b", true, true, true, true, false},            // U+200B zero-width space is Cf
        {"\xc2\x85", true, true, true, true, false},                 // U+0085 is Cc but not ASCII
        {"a.b", false, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(containsNonPrintableASCII(c.text), c.nonPrintable);
        EXPECT_EQ(containsNonTokenCharacter(c.text), c.nonToken);
        EXPECT_EQ(containsNonHexDigit(c.text), c.nonHex);
        EXPECT_EQ(containsControlCharacter(c.text), c.control);
        EXPECT_EQ(containsASCIIControl(c.text), c.asciiControl);
    }
}

TEST(CommandParsers, Tokens) {
    EXPECT_TRUE(isValidRequestToken("req-7_A"));
    EXPECT_TRUE(isValidRequestToken(std::string(64, 'a')));
    EXPECT_FALSE(isValidRequestToken(std::string(65, 'a')));
    EXPECT_FALSE(isValidRequestToken(""));
    EXPECT_FALSE(isValidRequestToken("a.b"));
    EXPECT_TRUE(isValidRequestTokenSubstring("abc"));
    EXPECT_TRUE(isHex64Substring(std::string(64, 'F')));
    EXPECT_FALSE(isHex64Substring(std::string(63, 'f')));
    EXPECT_FALSE(isHex64Substring(std::string(64, 'g')));
    EXPECT_TRUE(isValidScopeToken("0123456789abcdef01234567"));
    EXPECT_FALSE(isValidScopeToken("0123456789ABCDEF01234567"));
    EXPECT_FALSE(isValidScopeToken("0123456789abcdef0123456"));
}

TEST(CommandParsers, Numbers) {
    using U16 = std::optional<uint16_t>;
    struct PortCase { const char* text; U16 port; U16 from1024; U16 decimal; };
    const PortCase ports[] = {
        {"1", 1, std::nullopt, 1},
        {"00001", 1, std::nullopt, 1},
        {"0", std::nullopt, std::nullopt, 0},
        {"65535", 65535, 65535, 65535},
        {"65536", std::nullopt, std::nullopt, std::nullopt},
        {"123456", std::nullopt, std::nullopt, std::nullopt},
        {"1023", 1023, std::nullopt, 1023},
        {"1024", 1024, 1024, 1024},
        {"+80", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"0000000080", std::nullopt, std::nullopt, 80},
        {"8 0", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : ports) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsePortNumber(c.text), c.port);
        EXPECT_EQ(parseUInt16AtLeast(c.text, 1024), c.from1024);
        EXPECT_EQ(parseDecimalUInt16(c.text), c.decimal);
    }

    EXPECT_EQ(parseNonZeroUInt32("4294967295"), 4294967295u);
    EXPECT_EQ(parseNonZeroUInt32("4294967296"), std::nullopt);
    EXPECT_EQ(parseNonZeroUInt32("0"), std::nullopt);
    EXPECT_EQ(parseNonZeroUInt32("01"), 1u);

    EXPECT_EQ(parseCanonicalUInt32("0"), 0u);
    EXPECT_EQ(parseCanonicalUInt32("007"), std::nullopt);
    EXPECT_EQ(parseCanonicalUInt32("+1"), std::nullopt);
    EXPECT_EQ(parseCanonicalUInt32("4294967295"), 4294967295u);
    EXPECT_EQ(parseCanonicalUInt32("4294967296"), std::nullopt);

    EXPECT_EQ(parseStartOffsetMilliseconds("-2399"), -2399);
    EXPECT_EQ(parseStartOffsetMilliseconds("-2400"), std::nullopt);
    EXPECT_EQ(parseStartOffsetMilliseconds("1000"), 1000);
    EXPECT_EQ(parseStartOffsetMilliseconds("1001"), std::nullopt);
    EXPECT_EQ(parseStartOffsetMilliseconds("-"), std::nullopt);
    EXPECT_EQ(parseStartOffsetMilliseconds("+5"), std::nullopt);
    EXPECT_EQ(parseStartOffsetMilliseconds("-0"), 0);

    EXPECT_EQ(parseTimestampMilliseconds("9007199254740991"), 9007199254740991ull);
    EXPECT_EQ(parseTimestampMilliseconds("9007199254740992"), std::nullopt);
    EXPECT_EQ(parseTimestampMilliseconds("0"), 0u);
    EXPECT_EQ(parseTimestampMilliseconds("12345678901234567"), std::nullopt);
}

TEST(CommandParsers, AdminSessionBinding) {
    std::string upper(64, 'A');
    EXPECT_EQ(makeAdminSessionBinding("req", upper), "req|" + upper);
    EXPECT_EQ(makeAdminSessionBinding("req", std::string(63, 'a')), std::nullopt);
    EXPECT_EQ(makeAdminSessionBinding("req", std::string(65, 'a')), std::nullopt);
    EXPECT_EQ(makeAdminSessionBinding("re.q", upper), std::nullopt);
    EXPECT_TRUE(adminBindingMatches("req|" + upper, "req"));
    EXPECT_FALSE(adminBindingMatches("req|" + upper, "re"));
    EXPECT_FALSE(adminBindingMatches("req", "req"));
}
