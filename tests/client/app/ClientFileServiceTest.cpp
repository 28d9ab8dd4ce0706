// The real controller program refusing what only a host serves: a test host with its own
// reliable data channel on a loopback transport admits the controller, then asks it for a
// folder, an operation and a listing cancel, twice each.
#include <chrono>
#include <csignal>

#include <gtest/gtest.h>

#include "common/LittleEndian.h"
#include "files/transfer/ZVFileMessage.h"
#include "support/FileTestHost.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

ZVBytes request(ZVFileMessageType type, uint8_t seed, const ZVBytes& payload) {
    return *encodeFileMessage(type, ZVBytes(16, seed), payload);
}

TEST(ClientFileService, HostOnlyRequestsAreRefusedAndLoggedOncePerType) {
    testing::FileTestHost host;
    // The session grants file browsing both ways (0x102), so the host may ask and the answers
    // may leave.
    auto controller = host.startController("session-files", 0x102);
    ASSERT_TRUE(controller->waitForEvent("transport-connected"));

    ZVBytes listPayload;
    appendLE32(listPayload, 100);
    appendLE16(listPayload, 4);
    for (char c : std::string("/etc")) listPayload.push_back(uint8_t(c));
    ZVBytes operationPayload;
    appendLE16(operationPayload, 4);
    appendLE16(operationPayload, 1);
    appendLE32(operationPayload, 0);
    appendLE16(operationPayload, 0);
    appendLE16(operationPayload, 0);
    appendLE16(operationPayload, 4);
    for (char c : std::string("/etc")) operationPayload.push_back(uint8_t(c));

    auto ask = [&](const ZVBytes& message) { host.send(message, ZVReliablePriority::control); };
    ask(request(ZVFileMessageType::listCancel, 1, {}));
    for (uint8_t round = 0; round < 2; ++round) {
        uint8_t list = uint8_t(10 + round), operation = uint8_t(20 + round);
        ask(request(ZVFileMessageType::listRequest, list, listPayload));
        ask(request(ZVFileMessageType::operationRequest, operation, operationPayload));
        ASSERT_TRUE(host.waitFor([&] { return host.answersFor(ZVBytes(16, operation)).size() == 1; }));

        auto listAnswer = host.answersFor(ZVBytes(16, list));
        ASSERT_EQ(listAnswer.size(), 2u);
        EXPECT_EQ(listAnswer[0].type, ZVFileMessageType::listError);
        ZVBytes expectedError;
        appendLE16(expectedError, 4);
        appendLE16(expectedError, 0);
        appendLE32(expectedError, 0);
        appendLE32(expectedError, 0);
        appendLE32(expectedError, 13);
        for (char c : std::string("/etc")) expectedError.push_back(uint8_t(c));
        appendLE32(expectedError, 6);
        EXPECT_EQ(listAnswer[0].payload, expectedError);
        EXPECT_EQ(listAnswer[1].type, ZVFileMessageType::listEnd);

        auto operationAnswer = host.answersFor(ZVBytes(16, operation));
        EXPECT_EQ(operationAnswer[0].type, ZVFileMessageType::operationResult);
        EXPECT_EQ(operationAnswer[0].payload, (ZVBytes{13, 0, 0, 0, 0, 0, 6, 0, 0, 0}));
    }
    // Everything asked after the cancel was answered, and the cancel was not.
    EXPECT_TRUE(host.answersFor(ZVBytes(16, 1)).empty());

    controller->sendSignal(SIGTERM);
    ASSERT_TRUE(controller->waitForExit(30s));
    for (int type : {3, 37, 40}) {
        EXPECT_EQ(controller->errorCount("ZV_FILE_CONTROLLER_REFUSED type=" + std::to_string(type) + "\n"), 1u) << type;
    }
}

}  // namespace
}  // namespace corvessa
