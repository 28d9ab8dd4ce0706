#include <gtest/gtest.h>

#include "common/Hex.h"
#include "peerlink/ZVReliableDataWire.h"

using namespace corvessa;
using namespace corvessa::reliabledata;

TEST(ReliableDataWire, FragmentLayoutIsPinned) {
    FragmentHeader header{0x0102030405060708ull, fileTag, 1130, 1129, 1, hostChannel};
    ZVBytes payload = encodeFragment(header, ZVBytes{0xAB});
    EXPECT_EQ(hexStringFromData(payload),
              "0807060504030201"  // message ID
              "454c4946"          // "FILE" = 0x46494C45
              "6a040000"          // total 1130
              "69040000"          // offset 1129
              "0100"              // length 1
              "12"                // channel 18
              "ab");
    auto decoded = decodeFragment(payload);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->messageID, header.messageID);
    EXPECT_EQ(decoded->tag, fileTag);
    EXPECT_EQ(decoded->totalBytes, 1130u);
    EXPECT_EQ(decoded->offset, 1129u);
    EXPECT_EQ(decoded->length, 1);
    EXPECT_EQ(decoded->channel, 18);

    ZVBytes text = encodeFragment({7, clipboardTextTag, 3, 0, 3, controllerChannel}, bytesFromString("hi"));
    EXPECT_EQ(stringFromBytes(ZVByteView(text).subspan(8, 4)), "ZVXT");
}

TEST(ReliableDataWire, AcknowledgementLayoutIsPinned) {
    ZVBytes payload = encodeAcknowledgement({0x1122334455667788ull, 3, 0x8000000000000006ull, controllerChannel});
    EXPECT_EQ(hexStringFromData(payload),
              "8877665544332211"
              "03000000"
              "0600000000000080"
              "11");
    auto decoded = decodeAcknowledgement(payload);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->prefix, 3u);
    EXPECT_EQ(decoded->mask, 0x8000000000000006ull);
    payload.push_back(0);
    EXPECT_FALSE(decodeAcknowledgement(payload));
}

TEST(ReliableDataWire, FragmentChecks) {
    struct Case {
        const char* name;
        FragmentHeader header;
        size_t bytes;  // bytes that follow the header
        bool accepted;
    };
    const Case cases[] = {
        {"whole small message", {1, fileTag, 10, 0, 10, 17}, 10, true},
        {"full first slot", {1, fileTag, 3000, 0, 1129, 18}, 1129, true},
        {"short last slot", {1, fileTag, 3000, 2258, 742, 18}, 742, true},
        {"largest message, last slot", {1, fileTag, 1048576, 928 * 1129, 1048576 - 928 * 1129, 17},
         1048576 - 928 * 1129, true},
        {"message ID 0", {0, fileTag, 10, 0, 10, 17}, 10, false},
        {"tag 0", {1, 0, 10, 0, 10, 17}, 10, false},
        {"total 0", {1, fileTag, 0, 0, 1, 17}, 1, false},
        {"total past 1 MiB", {1, fileTag, 1048577, 0, 1129, 17}, 1129, false},
        {"length 0", {1, fileTag, 10, 0, 0, 17}, 0, false},
        {"length past a slot", {1, fileTag, 3000, 0, 1130, 17}, 1130, false},
        {"payload longer than length", {1, fileTag, 10, 0, 9, 17}, 10, false},
        {"payload shorter than length", {1, fileTag, 10, 0, 10, 17}, 9, false},
        {"offset not on a slot", {1, fileTag, 3000, 1130, 1129, 17}, 1129, false},
        {"offset at the end", {1, fileTag, 1129, 1129, 1, 17}, 1, false},
        {"runs past the end", {1, fileTag, 1200, 1129, 72, 17}, 72, false},
        {"short slot while more remains", {1, fileTag, 3000, 0, 1128, 17}, 1128, false},
        {"last slot cut short", {1, fileTag, 3000, 2258, 741, 17}, 741, false},
        {"channel 16", {1, fileTag, 10, 0, 10, 16}, 10, false},
        {"channel 19", {1, fileTag, 10, 0, 10, 19}, 10, false},
    };
    for (const auto& c : cases) {
        ZVBytes payload = encodeFragment(c.header, ZVBytes(c.bytes, 0x5A));
        EXPECT_EQ(decodeFragment(payload).has_value(), c.accepted) << c.name;
    }
    EXPECT_FALSE(decodeFragment(ZVBytes(22, 1)));
}

TEST(ReliableDataWire, FragmentCounts) {
    EXPECT_EQ(fragmentCount(1), 1u);
    EXPECT_EQ(fragmentCount(1129), 1u);
    EXPECT_EQ(fragmentCount(1130), 2u);
    EXPECT_EQ(fragmentCount(1048576), 929u);
}
