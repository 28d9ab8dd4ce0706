// Copied files through the exchange procedures, the in-memory pasteboard and a real file bridge
// in a temporary home: an announcement held in its manifest collection never holds up the
// pump's work, and a received set reaches the pasteboard only while its publication is current.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/EventLine.h"
#include "files/clipboard/ZVClipboardExchange.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "peerlink/ZVReliableDataWire.h"
#include "platform/MemoryPasteboard.h"
#include "support/Eventually.h"

using namespace corvessa;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using corvessa::testing::eventually;

class ClipboardFilesExchange : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvessa-clipboard-files-XXXXXX";
        root = fs::canonical(::mkdtemp(pattern));
        home = (root / "home").string();
        fs::create_directories(home);
        platform::setGeneralPasteboard(pasteboard);
        setStandardOutputSinkForTesting([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(outputLock);
            output.append(text);
        });
        ZVMacFileBridge::Configuration bridgeConfiguration;
        bridgeConfiguration.role = ZVMacFileRole::controller;
        bridgeConfiguration.filesystem = std::make_shared<ZVMacFileSystem>(home, "/", home + "/volumes");
        bridgeConfiguration.peerIdentity = "host-peer";
        bridgeConfiguration.receiveRoot = home + "/Downloads/Corvessa";
        bridgeConfiguration.stagingRoot = home + "/.cache/Corvessa/transfers";
        bridgeConfiguration.journal = ZVMacTransferJournal::create(home + "/.cache/Corvessa/transfers/resume",
                                                             home + "/.local/share/corvessa/transfer-journal.key");
        bridgeConfiguration.send = [this](const ZVBytes& message, ZVReliablePriority) {
            std::lock_guard<std::mutex> guard(sentLock);
            if (auto decoded = ZVFileMessage::decode(message)) sent.push_back(decoded->type);
            return true;
        };
        bridge = ZVMacFileBridge::create(std::move(bridgeConfiguration));
        ZVClipboardExchange::Wiring wiring;
        wiring.sync = sync;
        wiring.fileBridge = [this] { return bridge; };
        wiring.channel = [this] { return channel; };
        wiring.featuresAllow = [](uint32_t) { return true; };
        wiring.configuration = [this] { return configuration.load(); };
        wiring.queue = queue;
        exchange = ZVClipboardExchange::create(ZVClipboardExchangeRoles::controller(), std::move(wiring));
        configuration = *sync->configure(std::string("client"), std::nullopt);
        sync->activate(configuration, ZVMacPasteboardSnapshot::read(*pasteboard));
        bridge->clipboardFilesState().beginSession(sync->activeTicket()->session);
    }
    void TearDown() override {
        queue->shutdown();
        bridge->transferExecutor()->shutdown({}, [] {});
        setStandardOutputSinkForTesting(nullptr);
        platform::setGeneralPasteboard(nullptr);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string events() {
        std::lock_guard<std::mutex> guard(outputLock);
        return output;
    }
    std::vector<ZVFileMessageType> sentTypes() {
        std::lock_guard<std::mutex> guard(sentLock);
        return sent;
    }
    std::string put(const std::string& name, const std::string& content) {
        std::string path = home + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    fs::path root;
    std::string home;
    std::shared_ptr<platform::MemoryPasteboard> pasteboard = std::make_shared<platform::MemoryPasteboard>();
    std::shared_ptr<ZVMacClipboardSync> sync = std::make_shared<ZVMacClipboardSync>([] { return 1e9; });
    std::shared_ptr<ZVReliableDataChannel> channel =
        std::make_shared<ZVReliableDataChannel>(reliabledata::controllerChannel, 64, std::nullopt);
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::serial("test-clipboard");
    std::shared_ptr<ZVMacFileBridge> bridge;
    std::shared_ptr<ZVClipboardExchange> exchange;
    std::atomic<uint64_t> configuration{0};
    std::mutex outputLock, sentLock;
    std::string output;
    std::vector<ZVFileMessageType> sent;
};

TEST_F(ClipboardFilesExchange, AnAnnouncementHeldUnderTheBridgeLockNeverHoldsUpThePump) {
    const std::string copied = put("copied.bin", std::string(3 << 20, 'c'));
    pasteboard->copy(std::nullopt, {copied});

    // Another thread holds the bridge's lock, as a long manifest collection does.
    std::mutex holdLock;
    std::condition_variable changed;
    bool holding = false, release = false;
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> bridgeGuard(bridge->lock());
        std::unique_lock<std::mutex> guard(holdLock);
        holding = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> guard(holdLock);
        changed.wait(guard, [&] { return holding; });
    }
    ASSERT_TRUE(exchange->startPoll());
    // The pump's work goes on: the bridge ticks, polls are not started twice, nothing is sent.
    for (int tick = 0; tick < 50; ++tick) {
        bridge->tick();
        EXPECT_FALSE(exchange->startPoll());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(exchange->pollRunning());
    EXPECT_TRUE(sentTypes().empty());
    {
        std::lock_guard<std::mutex> guard(holdLock);
        release = true;
    }
    changed.notify_all();
    holder.join();

    ASSERT_TRUE(eventually([&] { return !exchange->pollRunning(); }));
    auto types = sentTypes();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[0], ZVFileMessageType::clipboardFiles);
    EXPECT_EQ(types[1], ZVFileMessageType::manifest);
    EXPECT_EQ(events(), "ZV_EVENT {\"type\":\"clipboard-files\",\"direction\":\"to-host\",\"count\":1}\n");
    EXPECT_TRUE(bridge->clipboardFilesState().outgoing());
    // The same copy is not announced twice.
    ASSERT_TRUE(exchange->startPoll());
    ASSERT_TRUE(eventually([&] { return !exchange->pollRunning(); }));
    EXPECT_EQ(sentTypes().size(), types.size());
}

TEST_F(ClipboardFilesExchange, AReceivedSetIsWrittenOnlyWhileCurrent) {
    auto& state = bridge->clipboardFilesState();
    const std::string first = put("first.txt", "1"), second = put("second.txt", "2");
    auto admitted = [&](uint64_t generation) {
        auto admission = state.admitAnnouncement(ZVBytes(16, 5), generation, ZVBytes{uint8_t(generation)});
        return *state.claimAnnouncement(ZVBytes(16, 5), generation, *admission);
    };
    auto older = admitted(1);
    auto newer = admitted(2);
    auto ticket = *sync->activeTicket();

    // A set claimed later makes the first stale: the pasteboard is not touched.
    int64_t count = pasteboard->changeCount();
    EXPECT_FALSE(exchange->writeRemoteClipboardFiles({first}, ticket, older));
    EXPECT_EQ(pasteboard->changeCount(), count);
    EXPECT_TRUE(exchange->writeRemoteClipboardFiles({second}, ticket, newer));
    EXPECT_EQ(pasteboard->filePaths().value, std::vector<std::string>{second});
    EXPECT_EQ(events(), "ZV_EVENT {\"type\":\"clipboard-files\",\"direction\":\"to-client\",\"count\":1}\n");
    // What was written is never sent back.
    ASSERT_TRUE(exchange->startPoll());
    ASSERT_TRUE(eventually([&] { return !exchange->pollRunning(); }));
    EXPECT_TRUE(sentTypes().empty());

    // Local text sent meanwhile makes a set stale too.
    auto third = admitted(3);
    state.supersedeByText();
    EXPECT_FALSE(exchange->writeRemoteClipboardFiles({first}, ticket, third));
    EXPECT_EQ(pasteboard->filePaths().value, std::vector<std::string>{second});
}

}  // namespace
