#include <gtest/gtest.h>

#include "session/ZVReliableSendOperation.h"
#include "common/LittleEndian.h"

using namespace corvessa;

namespace {
ZVBytes fragment(uint32_t tag, size_t size = 40) {
    ZVBytes payload(size, 0);
    storeLE32(payload.data() + 8, tag);
    return payload;
}
}  // namespace

// File traffic needs a granted file function; clipboard text and acknowledgements always leave.
TEST(ReliableSendOperation, GatesFileTrafficOnTheGrant) {
    ZVDesktopSessionFeatureGate ungranted;
    ZVDesktopSessionFeatureGate granted;
    ASSERT_TRUE(granted.accept(std::string("req-1"), ZVDesktopSessionFeatures{0x2, 60, ZVDesktopSessionFeatures::granted}));
    struct Case { uint8_t type; ZVBytes payload; bool withoutGrant; bool withGrant; } cases[] = {
        {24, fragment(reliabledata::fileTag), false, true},
        {24, fragment(reliabledata::clipboardTextTag), true, true},
        {24, fragment(reliabledata::fileTag, 22), false, false},  // too short to carry a tag
        {24, fragment(0x12345678), false, false},
        {25, ZVBytes(21, 0), true, true},
        {19, fragment(reliabledata::clipboardTextTag), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reliableDatagramAllowed(c.type, c.payload, ungranted), c.withoutGrant) << int(c.type);
        EXPECT_EQ(reliableDatagramAllowed(c.type, c.payload, granted), c.withGrant) << int(c.type);
    }
}
