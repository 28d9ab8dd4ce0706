// The feature masks of file messages: what one program may send is exactly what the other takes,
// for every message type; and the send hooks refuse by the grant, a batch whole.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "files/transfer/ZVFileChannelHooks.h"
#include "files/transfer/ZVFileMessageMasks.h"
#include "peerlink/ZVReliableDataChannel.h"

namespace corvessa {
namespace {

using T = ZVFileMessageType;

ZVBytes encoded(T type, uint32_t flags = 0) {
    ZVFileMessage message;
    message.type = type;
    message.flags = flags;
    message.transferID = ZVBytes(16, 1);
    return *message.encode();
}

TEST(FileMessageMasks, EachProgramTakesWhatTheOtherMaySend) {
    struct Row {
        T type;
        uint32_t flags;
        uint32_t hostSends;  // = what the controller takes
        uint32_t controllerSends;  // = what the host takes
    } rows[] = {
        {T::hello, 0, 0x100, 0x2},
        {T::capabilities, 0, 0xD1A, 0xD1A},
        {T::listRequest, 0, 0x100, 0x2},
        {T::listPage, 0, 0x50A, 0x50A},
        {T::listEnd, 0, 0x50A, 0x50A},
        {T::fetchRequest, 0, 0x100, 0x2},
        {T::mkdirRequest, 0, 0x100, 0x2},
        {T::listError, 0, 0x50A, 0x50A},
        {T::manifest, 0x01, 0x500, 0xA},
        {T::manifest, 0x21, 0x2, 0x100},
        // Later entries go with their transfer, whichever it is.
        {T::manifest, 0x20, 0x502, 0x10A},
        {T::manifest, 0x02, 0x502, 0x10A},
        {T::accept, 0, 0x50A, 0x50A},
        {T::reject, 0, 0x50A, 0x50A},
        {T::chunk, 0, 0x50A, 0x50A},
        {T::chunkAck, 0, 0x50A, 0x50A},
        {T::pause, 0, 0x50A, 0x50A},
        {T::resume, 0, 0x50A, 0x50A},
        {T::cancel, 0, 0x50A, 0x50A},
        {T::complete, 0, 0x50A, 0x50A},
        {T::verifyOK, 0, 0x50A, 0x50A},
        {T::verifyFailed, 0, 0x50A, 0x50A},
        {T::clipboardFiles, 0, 0x400, 0x8},
        // A drag out of the host goes under 0x800, a drop onto it under 0x10.
        {T::dragExportBegin, 0, 0x800, 0x10},
        {T::dragExportReady, 0, 0x800, 0x10},
        {T::dragExportCancel, 0, 0x800, 0x10},
        {T::rootsRequest, 0, 0x100, 0x2},
        {T::rootsPage, 0, 0x50A, 0x50A},
        {T::rootsEnd, 0, 0x50A, 0x50A},
        {T::listCancel, 0, 0x100, 0x2},
        {T::operationRequest, 0, 0x100, 0x2},
        {T::operationProgress, 0, 0x50A, 0x50A},
        {T::operationResult, 0, 0x50A, 0x50A},
        {T::conflict, 0, 0x50A, 0x50A},
        {T::conflictDecision, 0, 0x50A, 0x50A},
        {T::transferLimit, 0, 0x50A, 0x50A},
        {T::transferMetrics, 0, 0x50A, 0x50A},
        {T::dragPointer, 0, 0x800, 0x10},
        {T::dragRangeRequest, 0, 0x10, 0x800},
        {T::dragRangeData, 0, 0x800, 0x10},
        {T::dragResult, 0, 0x10, 0x800},
        {T::dragManifestPage, 0, 0x800, 0x10},
        {T::dragManifestEnd, 0, 0x800, 0x10},
        {T::dragPathsRequest, 0, 0x10, 0x800},
        {T::dragSelectionRequest, 0, 0x10, 0x800},
        {T::receivedProgress, 0, 0x50A, 0x50A},
        {T::verifiedAck, 0, 0x50A, 0x50A},
    };
    size_t types = 0;
    for (uint16_t code = 0; code <= 60; ++code)
        if (fileMessageTypeFromWire(code)) ++types;
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.type));
        const auto& host = hostFileMessageMasks.row(row.type, row.flags);
        const auto& controller = controllerFileMessageMasks.row(row.type, row.flags);
        EXPECT_EQ(host.send, row.hostSends);
        EXPECT_EQ(controller.receive, row.hostSends);
        EXPECT_EQ(controller.send, row.controllerSends);
        EXPECT_EQ(host.receive, row.controllerSends);
    }
    // Every assigned type has its row (the manifest four).
    EXPECT_EQ(std::size(rows), types + 3);
}

struct Hooked {
    std::shared_ptr<std::recursive_mutex> lock = std::make_shared<std::recursive_mutex>();
    uint32_t flags = 0;
    std::atomic<int> channelAsked{0};
    std::shared_ptr<ZVReliableDataChannel> channel =
        std::make_shared<ZVReliableDataChannel>(17, 64, std::nullopt);
    ZVFileChannelHooks hooks;

    explicit Hooked(const ZVFileMessageMasks& masks) {
        ZVFileGrant grant{[this] { return lock; }, [this](uint32_t mask) { return (flags & mask) != 0; }};
        hooks = makeFileChannelHooks(
            [this] {
                ++channelAsked;
                return channel;
            },
            masks, grant);
    }
};

TEST(FileMessageMasks, SendHooksObeyTheGrant) {
    Hooked controller(controllerFileMessageMasks);
    controller.flags = 0x2;
    // With the controller's browsing only, a plain manifest goes, an answer to a fetch does not.
    EXPECT_TRUE(controller.hooks.send(encoded(T::manifest, 0x01), ZVReliablePriority::bulk));
    EXPECT_FALSE(controller.hooks.send(encoded(T::manifest, 0x21), ZVReliablePriority::bulk));
    controller.flags = 0x100;
    EXPECT_FALSE(controller.hooks.send(encoded(T::manifest, 0x01), ZVReliablePriority::bulk));
    EXPECT_TRUE(controller.hooks.send(encoded(T::manifest, 0x21), ZVReliablePriority::bulk));
    // Bytes that are no file message never leave.
    controller.flags = 0xFFF;
    EXPECT_FALSE(controller.hooks.send(ZVBytes{'Z', 'V', 'D', 'F'}, ZVReliablePriority::control));

    // One refused message keeps the whole batch back, before the channel is even asked.
    Hooked host(hostFileMessageMasks);
    host.flags = 0x2;
    std::vector<ZVMacPreparedFileResponse> batch{{encoded(T::listPage), 0}, {encoded(T::dragPointer), 0},
                                                 {encoded(T::listEnd), 0}};
    EXPECT_FALSE(host.hooks.sendBatch(batch));
    EXPECT_EQ(host.channelAsked, 0);
    batch.erase(batch.begin() + 1);
    EXPECT_TRUE(host.hooks.sendBatch(batch));
    EXPECT_EQ(host.channelAsked, 1);
    // The grant's lock is held while the batch is checked and queued.
    host.lock->lock();
    std::thread other([&] { EXPECT_TRUE(host.hooks.sendBatch(batch)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host.channelAsked, 1);
    host.lock->unlock();
    other.join();
    EXPECT_EQ(host.channelAsked, 2);
}

}  // namespace
}  // namespace corvessa
