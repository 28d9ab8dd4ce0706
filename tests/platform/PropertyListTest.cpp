#include "platform/PropertyList.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace corvessa::platform {
namespace {

using Type = PropertyList::Type;

PropertyList sample() {
    PropertyList root = PropertyList::dictionary();
    root.set("flag", PropertyList::boolean(true));
    root.set("negative", PropertyList::integer(-5));
    root.set("small", PropertyList::integer(7));
    root.set("huge", PropertyList::unsignedInteger(std::numeric_limits<uint64_t>::max() - 1));
    root.set("high", PropertyList::unsignedInteger(uint64_t(1) << 63));
    root.set("text", PropertyList::string("Grüße/ß"));
    root.set("empty", PropertyList::string(""));
    root.set("bytes", PropertyList::data({0, 1, 2, 255}));
    root.set("none", PropertyList::data({}));
    PropertyList inner = PropertyList::dictionary();
    inner.set("list", PropertyList::array({PropertyList::integer(1), PropertyList::string("two"), PropertyList::array()}));
    root.set("inner", std::move(inner));
    return root;
}

TEST(PropertyListTest, BinaryFormRoundTripsEveryTypeAndIntegerPattern) {
    PropertyList original = sample();
    std::vector<uint8_t> bytes = original.encodeBinary();
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
    PropertyList decoded = PropertyList::decodeBinary(bytes);
    EXPECT_EQ(decoded, original);
    EXPECT_EQ(decoded.at("negative").asInt64(), -5);
    EXPECT_EQ(decoded.at("high").asUInt64(), uint64_t(1) << 63);
    EXPECT_EQ(decoded.at("huge").asUInt64(), std::numeric_limits<uint64_t>::max() - 1);
    EXPECT_EQ(decoded.at("inner").at("list").asArray().at(1).asString(), "two");
}

TEST(PropertyListTest, NegativeIntegersAreStoredAsSignedEightByteIntegers) {
    // An eight-byte integer object (marker 0x13) with the two's complement pattern, which any
    // binary property-list reader reads as -5.
    PropertyList value = PropertyList::dictionary();
    value.set("device", PropertyList::integer(-5));
    auto bytes = value.encodeBinary();
    const uint8_t pattern[] = {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB};
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), std::begin(pattern), std::end(pattern)), bytes.end());
}

TEST(PropertyListTest, ReadingIsStrict) {
    PropertyList decoded = PropertyList::decodeBinary(sample().encodeBinary());
    EXPECT_THROW(decoded.at("missing"), PropertyListError);
    EXPECT_EQ(decoded.find("missing"), nullptr);
    EXPECT_THROW(decoded.at("text").asUInt64(), PropertyListError);
    EXPECT_THROW(decoded.at("flag").asString(), PropertyListError);
    EXPECT_THROW(decoded.at("small").asBoolean(), PropertyListError);
    EXPECT_THROW(decoded.at("bytes").asArray(), PropertyListError);
    EXPECT_THROW(decoded.at("inner").asData(), PropertyListError);
    EXPECT_THROW(decoded.at("text").at("x"), PropertyListError);
    EXPECT_TRUE(decoded.at("inner").is(Type::dictionary));
}

TEST(PropertyListTest, MalformedInputIsRefused) {
    auto good = sample().encodeBinary();
    std::vector<std::vector<uint8_t>> cases = {
        {},
        {'b', 'p', 'l', 'i', 's', 't'},
        std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2),
        std::vector<uint8_t>(good.begin(), good.end() - 1),
        [] {
            std::string xml = "<?xml version=\"1.0\"?><plist><dict/></plist>";
            return std::vector<uint8_t>(xml.begin(), xml.end());
        }(),
    };
    for (const auto& bytes : cases) EXPECT_THROW(PropertyList::decodeBinary(bytes), PropertyListError) << bytes.size();
}

TEST(PropertyListTest, StringsWithZeroBytesCannotBeStored) {
    PropertyList value = PropertyList::dictionary();
    value.set("path", PropertyList::string(std::string("a\0b", 3)));
    EXPECT_THROW(value.encodeBinary(), PropertyListError);
}

}  // namespace
}  // namespace corvessa::platform
