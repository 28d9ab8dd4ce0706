// The exchange procedures over the in-memory pasteboard and a real reliable data channel: a poll
// never holds up its caller, what a received text does to the pasteboard and to the channel,
// and the events both programs write.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/EventLine.h"
#include "files/clipboard/ZVClipboardExchange.h"
#include "files/clipboard/ZVClipboardTextPayload.h"
#include "peerlink/ZVReliableDataWire.h"
#include "platform/MemoryPasteboard.h"
#include "support/Eventually.h"

using namespace corvessa;
using namespace std::chrono_literals;

namespace {

using corvessa::testing::eventually;

class ClipboardExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setGeneralPasteboard(pasteboard);
        setStandardOutputSinkForTesting([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(outputLock);
            output.append(text);
        });
    }
    void TearDown() override {
        queue->shutdown();
        setStandardOutputSinkForTesting(nullptr);
        platform::setGeneralPasteboard(nullptr);
    }

    std::shared_ptr<ZVClipboardExchange> make(ZVClipboardExchangeRoles roles) {
        ZVClipboardExchange::Wiring wiring;
        wiring.sync = sync;
        wiring.fileBridge = [] { return std::shared_ptr<ZVMacFileBridge>(); };
        wiring.channel = [this] { return channel; };
        wiring.featuresAllow = [](uint32_t) { return true; };
        wiring.configuration = [this] { return configuration.load(); };
        wiring.queue = queue;
        return ZVClipboardExchange::create(roles, std::move(wiring));
    }
    // Configured as the program does at launch (not yet active).
    void configure() { configuration = *sync->configure(std::string("client"), std::nullopt); }
    void activate() { sync->activate(configuration, ZVMacPasteboardSnapshot::read(*pasteboard)); }
    std::string events() {
        std::lock_guard<std::mutex> guard(outputLock);
        return output;
    }
    size_t queued() { return channel->statistics().queuedMessages; }

    std::shared_ptr<platform::MemoryPasteboard> pasteboard = std::make_shared<platform::MemoryPasteboard>();
    std::shared_ptr<ZVMacClipboardSync> sync = std::make_shared<ZVMacClipboardSync>([] { return 1e9; });
    std::shared_ptr<ZVReliableDataChannel> channel =
        std::make_shared<ZVReliableDataChannel>(reliabledata::controllerChannel, 64, std::nullopt);
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::serial("test-clipboard");
    std::atomic<uint64_t> configuration{0};
    std::mutex outputLock;
    std::string output;
};

TEST_F(ClipboardExchangeTest, APollHeldByTheClipboardOwnerNeverHoldsUpTheCaller) {
    auto exchange = make(ZVClipboardExchangeRoles::controller());
    configure();
    activate();
    pasteboard->copy(std::string("one"));
    int readings = pasteboard->readingsStarted();
    pasteboard->holdReadings(true);
    ASSERT_TRUE(exchange->startPoll());
    ASSERT_TRUE(eventually([&] { return pasteboard->readingsStarted() == readings + 1; }));
    // The pump's ticks go on meanwhile: starting returns at once and no second poll begins.
    for (int tick = 0; tick < 50; ++tick) {
        EXPECT_TRUE(exchange->pollRunning());
        EXPECT_FALSE(exchange->startPoll());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(pasteboard->readingsStarted(), readings + 1);
    EXPECT_EQ(queued(), 0u);

    pasteboard->holdReadings(false);
    ASSERT_TRUE(eventually([&] { return !exchange->pollRunning(); }));
    EXPECT_EQ(queued(), 1u);
    pasteboard->copy(std::string("two"));
    ASSERT_TRUE(exchange->startPoll());
    ASSERT_TRUE(eventually([&] { return !exchange->pollRunning() && queued() == 2; }));
    EXPECT_EQ(events(), "ZV_EVENT {\"type\":\"clipboard-sync\",\"direction\":\"to-host\",\"bytes\":3}\n"
                        "ZV_EVENT {\"type\":\"clipboard-sync\",\"direction\":\"to-host\",\"bytes\":3}\n");
}

TEST_F(ClipboardExchangeTest, TextsThatNeverTravel) {
    auto exchange = make(ZVClipboardExchangeRoles::host());
    pasteboard->copy(std::string("there before"));
    configure();
    activate();
    exchange->pollClipboard();
    for (auto text : {std::string(1048576, 'a'), std::string("a\0b", 3)}) {
        pasteboard->copy(text);
        exchange->pollClipboard();
    }
    pasteboard->copy(std::nullopt, {}, {"image/png"});
    exchange->pollClipboard();
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(events(), "");
    // An empty text travels as the one-byte payload.
    pasteboard->copy(std::string());
    exchange->pollClipboard();
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(events(), "ZV_EVENT {\"type\":\"clipboard-sync\",\"direction\":\"to-client\",\"bytes\":0}\n");
}

TEST_F(ClipboardExchangeTest, AReceivedTextWaitsOnlyWhileALaterDeliveryCanBeWritten) {
    auto exchange = make(ZVClipboardExchangeRoles::controller());
    auto payload = [](const std::string& text) { return *encodeClipboardTextPayload(text); };
    // Undecodable: consumed, nothing written.
    EXPECT_TRUE(exchange->deliverClipboardMessage(ZVBytes{'a', 'b'}));
    // Configuration refused (none): can never be written.
    EXPECT_TRUE(exchange->deliverClipboardMessage(payload("x")));
    configure();
    // Configured but not active yet: the channel keeps it for a later delivery.
    EXPECT_FALSE(exchange->deliverClipboardMessage(payload("early")));
    EXPECT_EQ(pasteboard->string().status, platform::PasteboardReadStatus::none);
    activate();
    EXPECT_TRUE(exchange->deliverClipboardMessage(payload("héllo")));
    EXPECT_EQ(pasteboard->string().value, "héllo");
    // The same text again is still written and reported.
    int64_t before = pasteboard->changeCount();
    EXPECT_TRUE(exchange->deliverClipboardMessage(payload("héllo")));
    EXPECT_GT(pasteboard->changeCount(), before);
    // A write the pasteboard refuses while active: consumed.
    pasteboard->refuseWrites(true);
    EXPECT_TRUE(exchange->deliverClipboardMessage(payload("refused")));
    pasteboard->refuseWrites(false);
    // Written text is never echoed.
    exchange->pollClipboard();
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(events(), "ZV_EVENT {\"type\":\"clipboard-sync\",\"direction\":\"to-client\",\"bytes\":6}\n"
                        "ZV_EVENT {\"type\":\"clipboard-sync\",\"direction\":\"to-client\",\"bytes\":6}\n");

    // Closed session, or a generation the program never took up: consumed.
    sync->closeSession(sync->activeTicket()->session);
    EXPECT_TRUE(exchange->deliverClipboardMessage(payload("closed")));
    configure();
    uint64_t taken = configuration;
    ASSERT_TRUE(sync->configure(std::string("other"), std::nullopt));
    configuration = taken;
    EXPECT_TRUE(exchange->deliverClipboardMessage(payload("stale")));
}

TEST_F(ClipboardExchangeTest, ActivationAndDeactivationKeepTheirOrder) {
    auto exchange = make(ZVClipboardExchangeRoles::host());
    configure();
    exchange->activateLater(configuration);
    exchange->deactivateLater(configuration);
    exchange->activateLater(configuration);
    queue->sync([] {});
    EXPECT_TRUE(sync->activeTicket());
    exchange->deactivateLater(configuration);
    queue->sync([] {});
    EXPECT_FALSE(sync->activeTicket());
}

}  // namespace
