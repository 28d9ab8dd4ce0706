// The real controller program refusing what only a host serves: a test host with its own
// reliable data channel on a loopback transport admits the controller, then asks it for a
// folder, an operation and a listing cancel, twice each.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/LittleEndian.h"
#include "files/transfer/ZVFileMessage.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVReliableDataWire.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/Crypto.h"
#include "support/ChildProcess.h"
#include "support/SendingThrough.h"
#include "support/StreamingTestHost.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

std::vector<std::string> sessionArguments(uint16_t hostPort, const ZVBytes& key) {
    auto a = testing::controllerSessionArguments(hostPort, key, "req-9", 11, "session-files");
    a.push_back("-");  // no observed peer
    // The session grants file browsing both ways (0x102), so the host may ask and the answers
    // may leave.
    a.push_back("features1:req-9:258:60:2");
    return a;
}

// The host's end: accepts hellos and keeps a reliable data channel, recording file messages.
class BrowsingHost {
public:
    BrowsingHost()
        : key_(platform::secureRandomBytes(32)),
          transport_(ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto")),
          channel_(reliabledata::hostChannel, 65536, std::nullopt) {
        transport_->configure("-", 0, key_, 12);
        thread_ = std::thread([this] { run(); });
    }
    ~BrowsingHost() {
        stop_ = true;
        thread_.join();
    }
    const ZVBytes& key() const { return key_; }
    uint16_t port() const { return transport_->boundPort(); }
    bool accepted() const { return accepted_; }

    void ask(const ZVBytes& message) {
        std::lock_guard<std::mutex> guard(mutex_);
        channel_.send(reliabledata::fileTag, {{message, ZVReliablePriority::control}});
    }
    std::vector<ZVFileMessage> answersFor(uint8_t seed) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<ZVFileMessage> found;
        for (const auto& message : received_)
            if (message.transferID == ZVBytes(16, seed)) found.push_back(message);
        return found;
    }
    // Checked again after every pass of the receive loop.
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> guard(passLock_);
        return passed_.wait_for(guard, 20s, [&] {
            guard.unlock();
            bool met = condition();
            guard.lock();
            return met;
        });
    }

private:
    void run() {
        auto sendOperation = testing::sendingThrough(*transport_);
        while (!stop_) {
            ZVReceivedDatagram datagram;
            try {
                transport_->receiveDatagram(datagram);
                if (datagram.type == ZVPacketType::hello) {
                    sendOperation(ZVPacketType::accept, ZVBytes{1, 0, 0, 0});
                    accepted_ = true;
                } else if (datagram.type == ZVPacketType::ping) {
                    transport_->answerPing(datagram);
                } else if (datagram.type == reliabledata::fragmentPacketType) {
                    std::lock_guard<std::mutex> guard(mutex_);
                    channel_.receiveFragment(
                        datagram.payload,
                        [this](uint32_t tag, ZVByteView bytes) {
                            if (auto message = ZVFileMessage::decode(bytes); message && tag == reliabledata::fileTag) {
                                received_.push_back(*message);
                            }
                            return true;
                        },
                        sendOperation);
                } else if (datagram.type == reliabledata::acknowledgementPacketType) {
                    std::lock_guard<std::mutex> guard(mutex_);
                    channel_.receiveAcknowledgement(datagram.payload);
                }
            } catch (const ZVWireError&) {
            }
            {
                std::lock_guard<std::mutex> guard(mutex_);
                channel_.pump(sendOperation);
            }
            passed_.notify_all();
        }
    }

    ZVBytes key_;
    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    std::mutex mutex_;
    ZVReliableDataChannel channel_;
    std::vector<ZVFileMessage> received_;
    std::mutex passLock_;
    std::condition_variable passed_;
    std::atomic<bool> stop_{false}, accepted_{false};
    std::thread thread_;
};

ZVBytes request(ZVFileMessageType type, uint8_t seed, const ZVBytes& payload) {
    return *encodeFileMessage(type, ZVBytes(16, seed), payload);
}

TEST(ClientFileService, HostOnlyRequestsAreRefusedAndLoggedOncePerType) {
    BrowsingHost host;
    auto controller = ChildProcess::spawn(CORVESSA_CLIENT_BIN, sessionArguments(host.port(), host.key()));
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

    host.ask(request(ZVFileMessageType::listCancel, 1, {}));
    for (uint8_t round = 0; round < 2; ++round) {
        uint8_t list = uint8_t(10 + round), operation = uint8_t(20 + round);
        host.ask(request(ZVFileMessageType::listRequest, list, listPayload));
        host.ask(request(ZVFileMessageType::operationRequest, operation, operationPayload));
        ASSERT_TRUE(host.waitFor([&] { return host.answersFor(operation).size() == 1; }));

        auto listAnswer = host.answersFor(list);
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

        auto operationAnswer = host.answersFor(operation);
        EXPECT_EQ(operationAnswer[0].type, ZVFileMessageType::operationResult);
        EXPECT_EQ(operationAnswer[0].payload, (ZVBytes{13, 0, 0, 0, 0, 0, 6, 0, 0, 0}));
    }
    // Everything asked after the cancel was answered, and the cancel was not.
    EXPECT_TRUE(host.answersFor(1).empty());

    controller->sendSignal(SIGTERM);
    ASSERT_TRUE(controller->waitForExit(30s));
    for (int type : {3, 37, 40}) {
        EXPECT_EQ(controller->errorCount("ZV_FILE_CONTROLLER_REFUSED type=" + std::to_string(type) + "\n"), 1u) << type;
    }
}

}  // namespace
}  // namespace corvessa
