#include <gtest/gtest.h>

#include <string>

#include "session/ZVDesktopSessionFeatureGate.h"
#include "session/ZVDesktopSessionFeatures.h"

using namespace corvessa;
using F = ZVDesktopSessionFeatures;

TEST(SessionFeatures, TokenParsing) {
    struct Case { const char* token; const char* request; F expected; };
    const Case cases[] = {
        {"features1:abc:0:60:0", "abc", {0, 60, 0}},
        {"features1:abc:34:60:2", "abc", {34, 60, 2}},
        {"features1:abc:128:120:2", "abc", {128, 120, 2}},
        {"features1:abc:00:60:0", "abc", F::refused()},    // leading zero
        {"features1:abc:+1:60:2", "abc", F::refused()},    // sign
        {"features1:abc:1:60", "abc", F::refused()},       // four fields
        {"features1:abc:1:60:2:", "abc", F::refused()},    // six fields
        {"features1:abd:0:60:0", "abc", F::refused()},     // other request
        {"features1:abc:34:60:1", "abc", F::refused()},    // flags need state 2
        {"features1:abc:0:120:2", "abc", F::refused()},    // 120 without bit 7
        {"features1:abc:512:60:2", "abc", F::refused()},   // bit 9 without bit 8
        {"features1:abc:4:60:2", "abc", F::refused()},     // bit 2 without bit 1
        {"features1:abc:768:60:2", "abc", {0x300, 60, 2}},
        {"features1:abc:6:60:2", "abc", {0x6, 60, 2}},
        {"features1:abc:0:60:3", "abc", F::refused()},     // state 3 is never granted by a token
        {"features1:abc:4096:60:2", "abc", F::refused()},
        {"features1:abc:0:60:0", "a.c", F::refused()},     // request not a token
        {"features2:abc:0:60:0", "abc", F::refused()},
        {"features1:abc:4294967296:60:2", "abc", F::refused()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(parseFeaturesToken(c.token, c.request), c.expected);
    }
}

TEST(SessionFeatures, ChecksAndFrameRate) {
    EXPECT_TRUE(F::allows(F::anyFileFunction, F::hostClipboardFiles, 60, 2));
    EXPECT_FALSE(F::allows(0xFFF, 0, 0, 3));
    EXPECT_FALSE(F::allows(F::microphone, F::microphone, 60, 1));
    EXPECT_TRUE(F::isValid(0, 60, 3));  // no flags, rate 60 is valid in any state
    EXPECT_EQ(F::effectiveFrameRate(240, 128, 120, 2), 120);
    EXPECT_EQ(F::effectiveFrameRate(90, 128, 120, 2), 90);
    EXPECT_EQ(F::effectiveFrameRate(10, 128, 120, 2), 24);
    EXPECT_EQ(F::effectiveFrameRate(240, 0, 60, 0), 60);
}

TEST(SessionFeatureGate, RequestsKeepTheirGrant) {
    ZVDesktopSessionFeatureGate gate;
    EXPECT_EQ(gate.features(), F::defaults());
    // Without a request only the default grant is acceptable.
    EXPECT_TRUE(gate.canAccept(std::nullopt, F::defaults()));
    EXPECT_FALSE(gate.canAccept(std::nullopt, F{34, 60, 2}));
    EXPECT_FALSE(gate.canAccept(std::string("a.b"), F::defaults()));
    EXPECT_FALSE(gate.accept(std::string("r1"), F::refused()));

    EXPECT_TRUE(gate.accept(std::string("r1"), F{34, 60, 2}));
    EXPECT_EQ(gate.features(), (F{34, 60, 2}));
    // Same request: only identical features; a difference in state alone is refused.
    EXPECT_FALSE(gate.canAccept(std::string("r1"), F{34, 60, 1}));
    EXPECT_FALSE(gate.canAccept(std::string("r1"), F{2, 60, 2}));
    EXPECT_TRUE(gate.canAccept(std::string("r1"), F{34, 60, 2}));
    // Another request may bring other features; r1 stays remembered with its own.
    EXPECT_TRUE(gate.accept(std::string("r2"), F{2, 60, 2}));
    EXPECT_FALSE(gate.canAccept(std::string("r1"), F{2, 60, 2}));

    // A step that fails leaves the grant as it was.
    EXPECT_FALSE(gate.accept(std::string("r3"), F{0x100, 60, 2}, [] { return false; }));
    EXPECT_EQ(gate.features(), (F{2, 60, 2}));
    EXPECT_EQ(gate.requestID(), "r2");
    EXPECT_TRUE(gate.canAccept(std::string("r3"), F{0x20, 60, 2}));  // not remembered
}

TEST(SessionFeatureGate, ForgetsTheOldestOfSixtyFiveRequests) {
    ZVDesktopSessionFeatureGate gate;
    for (int i = 0; i < 65; ++i) ASSERT_TRUE(gate.accept(std::string("r").append(std::to_string(i)), F{2, 60, 2}));
    EXPECT_TRUE(gate.canAccept(std::string("r0"), F{0x20, 60, 2}));
    EXPECT_FALSE(gate.canAccept(std::string("r1"), F{0x20, 60, 2}));
}
