// The dispatcher's answers to the data channel: two-phase delivery of everything that is not a
// browsing request, what it refuses outright, a full scheduler that refuses and later serves,
// and the bridge's send rule inside stale work.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "FileServiceTestSupport.h"
#include "files/transfer/ZVMacFileControllerRefusalLog.h"
#include "files/transfer/ZVMacFileRequestDispatcher.h"
#include "files/transfer/ZVMacFileServiceMessages.h"
#include "platform/ThreadDictionary.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;

constexpr auto kPatience = std::chrono::seconds(30);

// What the bridge handed to its two send operations.
struct Outbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ZVBytes> messages;
    std::vector<std::vector<ZVBytes>> batches;

    bool waitForBatches(size_t count) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, kPatience, [&] { return batches.size() >= count; });
    }
};

std::shared_ptr<ZVMacFileBridge> makeBridge(ZVMacFileRole role, std::shared_ptr<const ZVMacFileSystemAccess> files,
                                            std::shared_ptr<Outbox> outbox) {
    ZVMacFileBridge::Configuration configuration;
    configuration.role = role;
    configuration.filesystem = std::move(files);
    configuration.send = [outbox](const ZVBytes& message, ZVReliablePriority) {
        std::lock_guard<std::mutex> guard(outbox->mutex);
        outbox->messages.push_back(message);
        outbox->changed.notify_all();
        return true;
    };
    configuration.sendBatch = [outbox](const std::vector<ZVMacPreparedFileResponse>& batch) {
        std::lock_guard<std::mutex> guard(outbox->mutex);
        outbox->batches.emplace_back();
        for (const auto& message : batch) outbox->batches.back().push_back(message.wire);
        outbox->changed.notify_all();
        return true;
    };
    return ZVMacFileBridge::create(std::move(configuration));
}

// Offers the message again until it is delivered, as the data channel does.
bool offerUntilDelivered(ZVMacFileRequestDispatcher& dispatcher, const ZVBytes& message) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!dispatcher.handleFileData(message)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

class FileDispatcher : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(folder_ / "slow"); }

    TemporaryFolder folder_;
    std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
    std::shared_ptr<StallingFileSystem> files_ =
        std::make_shared<StallingFileSystem>(folder_.path().string(), folder_ / "slow");
};

TEST_F(FileDispatcher, OtherMessagesAreDeliveredOnlyOnceTheirWorkHasSucceeded) {
    auto bridge = makeBridge(ZVMacFileRole::host, files_, outbox_);
    auto dispatcher = ZVMacFileRequestDispatcher::create(bridge, ZVMacFileRequestSchedulerSettings::hostDispatcher());
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, release = false;
    std::atomic<int> calls{0};
    bridge->onOperationResult = [&](const ZVBytes&, uint32_t, const std::string&, uint32_t) {
        ++calls;
        std::unique_lock<std::mutex> guard(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    };
    ZVBytes result = fileMessageBytes(42, requestID(1), operationResultPayload(2, "/x", 5));

    EXPECT_FALSE(dispatcher->handleFileData(result));  // the first offer queues the work
    {
        std::unique_lock<std::mutex> guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, kPatience, [&] { return entered; }));
    }
    EXPECT_FALSE(dispatcher->handleFileData(result));  // still running: not queued again
    {
        std::lock_guard<std::mutex> guard(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(offerUntilDelivered(*dispatcher, result));
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(FileDispatcher, AChunkIsNeverDeliveredAtItsFirstOfferEvenWhenItsWorkIsQuick) {
    // Its durable work is left to run while the receive loop goes on; the repeat of its last
    // fragment finds the outcome.
    auto bridge = makeBridge(ZVMacFileRole::host, files_, outbox_);
    auto dispatcher = ZVMacFileRequestDispatcher::create(bridge, ZVMacFileRequestSchedulerSettings::hostDispatcher());
    ZVBytes payload(16 + 10, 0);
    payload[4] = 10;  // ten bytes at offset 0 of entry 0, for a transfer nobody knows: handled at once
    const ZVBytes chunk = fileMessageBytes(13, requestID(9), payload);
    EXPECT_FALSE(dispatcher->handleFileData(chunk));
    EXPECT_TRUE(offerUntilDelivered(*dispatcher, chunk));
}

TEST_F(FileDispatcher, WithAListenerEveryMessageIsToldOnceItsWorkSucceeded) {
    // The channel's side of it: a first offer is never delivered, the listener hears the very
    // bytes once their outcome is recorded, and the offer it then makes is delivered.
    ZVBytes chunkPayload(16 + 10, 0);
    chunkPayload[4] = 10;  // ten bytes at offset 0 of entry 0, for a transfer nobody knows
    struct Case {
        const char* name;
        ZVBytes message;
    };
    const Case cases[] = {
        {"an operation result", fileMessageBytes(42, requestID(1), operationResultPayload(2, "/x", 5))},
        {"a chunk", fileMessageBytes(13, requestID(9), chunkPayload)},
    };
    for (const auto& c : cases) {
        auto bridge = makeBridge(ZVMacFileRole::host, files_, outbox_);
        auto dispatcher = ZVMacFileRequestDispatcher::create(bridge, ZVMacFileRequestSchedulerSettings::hostDispatcher());
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<ZVBytes> told;
        std::vector<bool> deliveredWhenTold;
        dispatcher->setWorkFinishedListener([&](ZVByteView message) {
            bool delivered = dispatcher->handleFileData(message);
            std::lock_guard<std::mutex> guard(mutex);
            told.emplace_back(message.begin(), message.end());
            deliveredWhenTold.push_back(delivered);
            changed.notify_all();
        });
        EXPECT_FALSE(dispatcher->handleFileData(c.message)) << c.name;
        std::unique_lock<std::mutex> guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, kPatience, [&] { return !told.empty(); })) << c.name;
        EXPECT_EQ(told.size(), 1u) << c.name;
        EXPECT_EQ(told[0], c.message) << c.name;
        EXPECT_TRUE(deliveredWhenTold[0]) << c.name;
        guard.unlock();
        dispatcher->setWorkFinishedListener({});
    }
}

TEST_F(FileDispatcher, MessagesAFullExecutorRefusedAreToldAsItsWorksEnd) {
    // More messages than the executor holds arrive while its works are held up (as a long
    // manifest does behind a busy disk): those it had no room for are held by the channel, and
    // each is offered again, oldest first, as a work ends, with no repeat from the peer.
    auto bridge = makeBridge(ZVMacFileRole::host, files_, outbox_);
    auto dispatcher = ZVMacFileRequestDispatcher::create(bridge, ZVMacFileRequestSchedulerSettings::hostDispatcher());
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::vector<ZVBytes> delivered;
    dispatcher->setBeforeWorkForTesting([&](ZVByteView) {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [&] { return release; });
    });
    dispatcher->setWorkFinishedListener([&](ZVByteView message) {
        // The channel offers the held message again; it counts once it is delivered.
        if (!dispatcher->handleFileData(message)) return;
        std::lock_guard<std::mutex> guard(mutex);
        delivered.emplace_back(message.begin(), message.end());
        changed.notify_all();
    });
    std::vector<ZVBytes> messages;
    for (uint8_t i = 0; i < 100; ++i) messages.push_back(fileMessageBytes(42, requestID(i), operationResultPayload(2, "/x", 5)));
    for (const auto& message : messages) EXPECT_FALSE(dispatcher->handleFileData(message));
    {
        std::unique_lock<std::mutex> guard(mutex);
        release = true;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(guard, kPatience, [&] { return delivered.size() >= messages.size(); }));
        // As text: GCC 12 warns, wrongly, about ordering byte vectors.
        auto texts = [](const std::vector<ZVBytes>& all) {
            std::vector<std::string> sorted;
            for (const auto& bytes : all) sorted.emplace_back(bytes.begin(), bytes.end());
            std::sort(sorted.begin(), sorted.end());
            return sorted;
        };
        EXPECT_EQ(texts(delivered), texts(messages));
    }
    dispatcher->setWorkFinishedListener({});
    dispatcher->setBeforeWorkForTesting({});
}

TEST_F(FileDispatcher, AnswersToThisSidesBrowsingRequestsAreTakenAtTheirFirstOffer) {
    // Held for a worker, every page of a long listing would wait for it before its
    // acknowledgement let the host send the next page. Each is handed to the owner before the
    // first offer returns, and is taken at that offer, with the listener set as in the programs.
    ZVMacFilePage page;
    page.path = "/remote";
    page.pageIndex = 1;
    page.hasMore = true;
    page.entries.push_back(ZVMacFileEntry{"b.txt", "/remote/b.txt", 3, 0, false, false});
    page.entries.push_back(ZVMacFileEntry{"c", "/remote/c", 0, 0, true, false});
    ZVMacFileRoot root;
    root.name = "Filesystem /";
    root.path = "/";
    root.ready = true;
    struct Case {
        const char* name;
        ZVBytes message;
        const char* told;
    };
    const Case cases[] = {
        {"a list page", fileMessageBytes(4, requestID(1), encodeListPage(page)), "page 1 of /remote: b.txt c"},
        {"a list error", fileMessageBytes(8, requestID(1), listErrorPayload("/remote", 2, 13, 3)), "page 2 of /remote: error 13"},
        {"a list end", fileMessageBytes(5, requestID(1), {}), "end"},
        {"a roots page", fileMessageBytes(35, requestID(2), encodeRootsPage({root})), "roots: / (more)"},
        {"a roots end", fileMessageBytes(36, requestID(2), reasonPayload(0)), "roots: (last)"},
    };
    for (const auto& c : cases) {
        auto bridge = makeBridge(ZVMacFileRole::controller, files_, outbox_);
        auto dispatcher =
            ZVMacFileRequestDispatcher::create(bridge, ZVMacFileRequestSchedulerSettings::controllerDispatcher());
        std::vector<std::string> told;  // written on this thread only, or the reads below race
        bridge->onListPage = [&](const ZVBytes& id, ZVMacFilePage got) {
            EXPECT_EQ(id, requestID(1));
            std::string line = "page " + std::to_string(got.pageIndex) + " of " + got.path + ":";
            for (const auto& entry : got.entries) line += " " + entry.name;
            if (got.error != 0) line += " error " + std::to_string(got.error);
            told.push_back(line);
        };
        bridge->onListEnd = [&](const ZVBytes& id) {
            EXPECT_EQ(id, requestID(1));
            told.push_back("end");
        };
        bridge->onRoots = [&](const ZVBytes& id, const std::vector<ZVMacFileRoot>& roots, bool more, int32_t, uint32_t) {
            EXPECT_EQ(id, requestID(2));
            std::string line = "roots:";
            for (const auto& item : roots) line += " " + item.path;
            told.push_back(line + (more ? " (more)" : " (last)"));
        };
        std::atomic<int> heldOffers{0};
        dispatcher->setWorkFinishedListener([&](ZVByteView) { ++heldOffers; });
        EXPECT_TRUE(dispatcher->handleFileData(c.message)) << c.name;
        EXPECT_EQ(told, std::vector<std::string>{c.told}) << c.name;
        dispatcher->setWorkFinishedListener({});
        EXPECT_EQ(heldOffers.load(), 0) << c.name;
    }
    EXPECT_TRUE(outbox_->messages.empty());
}

TEST_F(FileDispatcher, MessagesRefusedOutright) {
    auto bridge = makeBridge(ZVMacFileRole::host, files_, outbox_);
    auto dispatcher = ZVMacFileRequestDispatcher::create(bridge, ZVMacFileRequestSchedulerSettings::hostDispatcher());
    auto clipboard = [](size_t bytes, uint64_t generation) {
        Wire payload;
        payload.raw(requestID(9)).u64(generation);
        ZVBytes result = payload;
        result.resize(bytes, 0);
        return fileMessageBytes(30, requestID(3), result);
    };
    struct Case {
        const char* name;
        ZVBytes message;
    } cases[] = {
        {"a listCancel with a payload", fileMessageBytes(37, requestID(1), {0})},
        {"a list request while no guest is admitted", fileMessageBytes(3, requestID(2), listRequestPayload(10, "/"))},
    };
    for (const auto& c : cases) EXPECT_FALSE(dispatcher->handleFileData(c.message)) << c.name;
    // Clipboard announcements that can never be admitted are consumed: held back, they would
    // block every control message queued behind them.
    EXPECT_TRUE(dispatcher->handleFileData(clipboard(23, 1))) << "clipboard files of 23 bytes";
    EXPECT_TRUE(dispatcher->handleFileData(clipboard(40, 0))) << "clipboard files of generation 0";
    // An empty listCancel is taken even when nothing runs under its ID.
    EXPECT_TRUE(dispatcher->handleFileData(fileMessageBytes(37, requestID(1), {})));
    // The programs' consumer drops what does not decode, so it is not offered for ever.
    EXPECT_TRUE(deliverFileMessage(*dispatcher, ZVBytes{'Z', 'V', 'D', 'F'}));
    EXPECT_TRUE(outbox_->messages.empty());
    EXPECT_TRUE(outbox_->batches.empty());
}

TEST_F(FileDispatcher, AFullSchedulerRefusesAndTheSameRequestIsServedLater) {
    auto bridge = makeBridge(ZVMacFileRole::host, files_, outbox_);
    auto dispatcher = ZVMacFileRequestDispatcher::create(bridge, ZVMacFileRequestSchedulerSettings::hostDispatcher());
    dispatcher->scheduler()->activate();
    for (uint8_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(dispatcher->handleFileData(fileMessageBytes(3, requestID(i), listRequestPayload(10, folder_ / "slow"))));
    }
    ASSERT_TRUE(files_->waitForStalled(4));
    // Four listings hold the whole answer budget: a fifth is not taken, and not answered.
    ZVBytes fifth = fileMessageBytes(3, requestID(4), listRequestPayload(10, folder_.path().string()));
    EXPECT_FALSE(dispatcher->handleFileData(fifth));
    files_->release();
    EXPECT_TRUE(offerUntilDelivered(*dispatcher, fifth));
    ASSERT_TRUE(outbox_->waitForBatches(10));  // four listings and the fifth: early pages and listEnd each
    std::lock_guard<std::mutex> guard(outbox_->mutex);
    size_t fifthEnds = 0;
    for (const auto& batch : outbox_->batches) {
        for (const auto& wire : batch) {
            auto message = ZVFileMessage::decode(wire);
            if (message->transferID == requestID(4) && message->type == ZVFileMessageType::listEnd) ++fifthEnds;
        }
    }
    EXPECT_EQ(fifthEnds, 1u);
}

TEST_F(FileDispatcher, StaleWorkSendsNothing) {
    auto bridge = makeBridge(ZVMacFileRole::controller, files_, outbox_);
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false, goOn = false;
    std::optional<bool> sentFromStaleWork;
    ASSERT_TRUE(bridge->transferExecutor()->submitWork(requestID(1), 0, false, [&](const MacFileTransferContext& context) {
        platform::ThreadDictionary::Scoped scoped(bridge->contextKey(), context);
        std::unique_lock<std::mutex> guard(mutex);
        running = true;
        changed.notify_all();
        changed.wait(guard, [&] { return goOn; });
        sentFromStaleWork = bridge->sendListRequest("/remote", 10, requestID(2));
        changed.notify_all();
        return true;
    }));
    {
        std::unique_lock<std::mutex> guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, kPatience, [&] { return running; }));
    }
    bridge->transferExecutor()->deactivate({});
    {
        std::unique_lock<std::mutex> guard(mutex);
        goOn = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(guard, kPatience, [&] { return sentFromStaleWork.has_value(); }));
    }
    EXPECT_EQ(sentFromStaleWork, false);
    EXPECT_TRUE(outbox_->messages.empty());
    // Outside any work item the same request goes straight out.
    EXPECT_TRUE(bridge->sendListRequest("/remote", 10, requestID(2)));
    EXPECT_EQ(outbox_->messages.size(), 1u);
}

TEST(FileControllerRefusalLog, EachTypeIsWrittenOncePerProcess) {
    std::mutex mutex;
    std::vector<std::string> lines;
    ZVMacFileControllerRefusalLog log([&](const std::string& line) {
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(line);
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&log, i] {
            log.report(ZVFileMessageType::operationRequest);
            log.report(i % 2 ? ZVFileMessageType::listRequest : ZVFileMessageType::listCancel);
        });
    }
    for (auto& thread : threads) thread.join();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"ZV_FILE_CONTROLLER_REFUSED type=3", "ZV_FILE_CONTROLLER_REFUSED type=37",
                                               "ZV_FILE_CONTROLLER_REFUSED type=40"}));
}

}  // namespace
}  // namespace corvessa
