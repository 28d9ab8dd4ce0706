#include <gtest/gtest.h>

#include <string>

#include "files/clipboard/ZVMacClipboardSync.h"

using namespace corvessa;

TEST(ClipboardSync, SessionsPerKeyAndClosedSessions) {
    ZVMacClipboardSync sync([] { return 0.0; });
    const std::string named = "00112233445566778899aabbccddeeff";
    auto ticket = [&] {
        std::lock_guard<std::mutex> guard(sync.lock());
        return sync.ticketLocked();
    };

    EXPECT_FALSE(sync.canConfigure(std::string("00112233445566778899AABBCCDDEEFF"), std::nullopt));
    EXPECT_FALSE(sync.configure(std::string("r1"), std::string("short")));

    auto first = sync.configure(std::string("r1"), named);
    ASSERT_TRUE(first);
    EXPECT_EQ(ticket()->session, named);
    // Without a named session the key's remembered one is used again, under a new number.
    auto again = sync.configure(std::string("r1"), std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_GT(*again, *first);
    EXPECT_EQ(ticket()->session, named);
    // A new key gets a new, well-formed session.
    ASSERT_TRUE(sync.configure(std::string("r2"), std::nullopt));
    EXPECT_NE(ticket()->session, named);
    EXPECT_TRUE(ZVMacClipboardSync::isSessionIdentifier(ticket()->session));

    sync.closeSession(named);
    EXPECT_FALSE(sync.canConfigure(named, std::string("r3")));
    EXPECT_FALSE(sync.canConfigure(std::nullopt, std::string("r1")));  // r1 remembers a closed session
    EXPECT_FALSE(sync.configure(std::string("r1"), std::nullopt));
    EXPECT_TRUE(sync.canConfigure(std::nullopt, std::string("r9")));
}
