#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ChildProcess.h"

using namespace corvessa::testing;

TEST(HostEntry, NoArgumentsIsASessionWithoutAnIdentifier) {
    auto host = ChildProcess::spawn(CORVESSA_HOST_BIN, {});
    ASSERT_TRUE(host);
    EXPECT_EQ(host->waitForExit(), 2);
    EXPECT_EQ(host->errorText(), "Usage: corvessa-host sessionID [signalHost] [signalPort] ...\n");
    EXPECT_EQ(host->remainingOutput(), "");
}
