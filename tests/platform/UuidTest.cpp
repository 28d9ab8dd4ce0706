#include "platform/Uuid.h"

#include <cctype>
#include <set>

#include <gtest/gtest.h>

namespace corvessa::platform {
namespace {

TEST(UuidTest, NewTextsAreUpperCaseRandomAndParseBack) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string text = newUuidText();
        ASSERT_EQ(text.size(), 36u);
        for (char c : text) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << text;
        EXPECT_EQ(text[14], '4') << text;  // version 4: random
        auto bytes = parseUuid(text);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(uuidText(*bytes), text);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, ParsesEitherCaseAndRefusesEverythingElse) {
    auto upper = parseUuid("0F8FAD5B-D9CB-469F-A165-70867728950E");
    auto lower = parseUuid("0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper, lower);
    EXPECT_EQ(uuidText(*lower), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    const std::string refused[] = {
        "",
        "0F8FAD5B-D9CB-469F-A165-70867728950",
        "0F8FAD5B-D9CB-469F-A165-70867728950E0",
        "0F8FAD5BXD9CB-469F-A165-70867728950E",
        "0G8FAD5B-D9CB-469F-A165-70867728950E",
        std::string("0F8FAD5B-D9CB-469F-A165-70867728950\0", 36),
        "{F8FAD5B-D9CB-469F-A165-70867728950E",
    };
    for (const auto& text : refused) EXPECT_FALSE(parseUuid(text)) << text;
}

}  // namespace
}  // namespace corvessa::platform
