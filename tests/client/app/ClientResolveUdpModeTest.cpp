#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"

using corvessa::testing::ChildProcess;

namespace {

struct ClientRun {
    int status = -1;
    std::string output;
    std::string error;
};

ClientRun runClient(const std::vector<std::string>& arguments) {
    auto child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, arguments);
    ClientRun run;
    run.status = child->waitForExit().value_or(-1);
    run.output = child->remainingOutput();
    run.error = child->errorText();
    return run;
}

}  // namespace

TEST(ClientResolveUdpMode, PrintsNumericAddressesAsOneJsonArray) {
    ClientRun run = runClient({"--resolve-udp", "127.0.0.1"});
    EXPECT_EQ(run.status, 0) << run.error;
    ASSERT_FALSE(run.output.empty());
    EXPECT_NE(run.output.back(), '\n');
    auto array = nlohmann::json::parse(run.output);
    ASSERT_TRUE(array.is_array());
    ASSERT_GE(array.size(), 1u);
    EXPECT_LE(array.size(), 16u);
    // IPv4 answers travel in mapped form on the link's dual-stack socket.
    EXPECT_NE(array[0].get<std::string>().find("127.0.0.1"), std::string::npos);
}

TEST(ClientResolveUdpMode, WrongWordCountExitsTwoWithoutOutput) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"--resolve-udp"}, {"--resolve-udp", "a", "b"}}) {
        ClientRun run = runClient(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.error, "");
    }
}

TEST(ClientResolveUdpMode, FailedResolutionExitsOne) {
    for (const std::string& host : {std::string("nonexistent.invalid"), std::string(), std::string(254, 'a')}) {
        ClientRun run = runClient({"--resolve-udp", host});
        EXPECT_EQ(run.status, 1) << host;
        EXPECT_EQ(run.output, "") << host;
        EXPECT_EQ(run.error, "UDP address resolution failed\n") << host;
    }
}
