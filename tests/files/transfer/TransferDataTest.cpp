// Whole transfers across the real link, both ways: offers from the controller and fetches by
// the controller, copies and moves, of a tree with empty files, a file of exactly one chunk, one
// of a chunk and a byte, and a larger random file (CORVESSA_TEST_TRANSFER_BYTES sets its size;
// the default keeps CI fast, a 1 GiB run is a matter of setting it). Each arrives byte for byte
// with its modification time, leaves no staging or commit folder behind, and is published
// completed once per side; a move deletes its sources only after the receiver's verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "TransferTestSupport.h"
#include "common/LittleEndian.h"
#include "support/LossyLink.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Role = ZVMacFileRole;
using Type = ZVFileMessageType;

uint64_t largeFileBytes() {
    if (const char* text = std::getenv("CORVESSA_TEST_TRANSFER_BYTES")) return std::strtoull(text, nullptr, 10);
    return 3 * kTransferChunkBytes + 123;
}

struct SourceFile {
    std::string path;  // relative to the tree's parent
    std::string digest;
    int64_t second;
};

// The tree, made below folder; what the receiver must end up with.
std::vector<SourceFile> makeTree(const std::string& folder) {
    fs::create_directories(folder + "/Tree/sub/deeper");
    writeFile(folder + "/Tree/empty.txt", "");
    writeRandomFile(folder + "/Tree/one-chunk.bin", kTransferChunkBytes, 1);
    writeRandomFile(folder + "/Tree/chunk-plus-one.bin", kTransferChunkBytes + 1, 2);
    writeRandomFile(folder + "/Tree/sub/large.bin", largeFileBytes(), 3);
    writeFile(folder + "/Tree/sub/.hidden", "hidden");
    std::vector<SourceFile> files;
    for (const char* name : {"Tree/empty.txt", "Tree/one-chunk.bin", "Tree/chunk-plus-one.bin", "Tree/sub/large.bin",
                             "Tree/sub/.hidden"}) {
        // A time in the past, so that the receiver's copy shows it was set, not just written now.
        struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000 + int64_t(files.size()) * 1000, 0}};
        ::utimensat(AT_FDCWD, (folder + "/" + name).c_str(), times, 0);
        files.push_back({name, sha256Hex(folder + "/" + name), modifiedSecond(folder + "/" + name)});
    }
    return files;
}

struct Direction {
    const char* name;
    Role sender;
    bool fetch;  // the controller asks the host for the items
    bool move;
};

// Starts moving the file `source` into the folder `destination`: offered by the controller, or
// fetched by it from the host. `id` is left empty when the transfer did not start.
void startFileTransfer(TransferPair& transfer, bool fetch, const std::string& source, const std::string& destination,
                       std::optional<ZVBytes>& id) {
    if (fetch) {
        ASSERT_TRUE(transfer.controller().bridge()->requestRemoteItem({source}, destination, false, {}));
        ASSERT_TRUE(transfer.host().waitUntil([&] { return !transfer.host().progress().empty(); }));
        id = transfer.host().progress().front().transferID;
    } else {
        id = transfer.controller().bridge()->startOutgoingTransfer({source}, destination, false);
    }
}

// Starts the transfer as startFileTransfer does and waits until both sides published it
// completed, with three times the usual patience (for a lossy link or a slow receiver). False
// when it did not start or did not complete; `id` is the transfer's once it started.
bool runFileTransfer(TransferPair& transfer, bool fetch, const std::string& source, const std::string& destination,
                     std::optional<ZVBytes>& id) {
    startFileTransfer(transfer, fetch, source, destination, id);
    if (!id) return false;
    const auto within = FileSessionSide::patience * 3;
    return transfer.side(fetch ? Role::controller : Role::host).waitForState(*id, ZVMacTransferState::completed, within) &&
           transfer.side(fetch ? Role::host : Role::controller).waitForState(*id, ZVMacTransferState::completed, within);
}

class TransferData : public ::testing::TestWithParam<Direction> {};

TEST_P(TransferData, ATreeArrivesWhole) {
    const Direction direction = GetParam();
    const Role receiver = direction.sender == Role::host ? Role::controller : Role::host;
    TransferPair transfer;
    const std::string source = transfer.home(direction.sender) + "/Outgoing";
    const std::string destination = transfer.home(receiver) + "/Incoming";
    fs::create_directories(destination);
    const auto files = makeTree(source);

    // The sources must still be there when the receiver commits.
    std::atomic<int> installs{0}, installsWithoutSources{0};
    transfer.boundary = [&](Role role, const std::string& step, const std::string&) {
        if (role != receiver || step != "install") return;
        ++installs;
        if (!fs::exists(source + "/Tree/sub/large.bin")) ++installsWithoutSources;
    };

    std::optional<ZVBytes> id;
    std::mutex fetchMutex;
    std::optional<ZVFetchResult> fetched;
    if (direction.fetch) {
        auto request = transfer.controller().bridge()->requestRemoteItem(
            {source + "/Tree"}, destination, direction.move, [&](const ZVFetchResult& result) {
                std::lock_guard<std::mutex> guard(fetchMutex);
                fetched = result;
            });
        ASSERT_TRUE(request);
        // The transfer that answers is the first the host offers.
        ASSERT_TRUE(transfer.host().waitUntil([&] { return !transfer.host().progress().empty(); }));
        id = transfer.host().progress().front().transferID;
    } else {
        id = transfer.controller().bridge()->startOutgoingTransfer({source + "/Tree"}, destination, direction.move);
    }
    ASSERT_TRUE(id);
    auto& sending = transfer.side(direction.sender);
    auto& receiving = transfer.side(receiver);
    // A large file set from the environment takes its time: a second per 2 MiB on top.
    const std::chrono::seconds within = FileSessionSide::patience + std::chrono::seconds(largeFileBytes() >> 21);
    ASSERT_TRUE(sending.waitForState(*id, ZVMacTransferState::completed, within));
    ASSERT_TRUE(receiving.waitForState(*id, ZVMacTransferState::completed, within));

    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        const std::string arrived = destination + "/" + file.path;
        ASSERT_TRUE(fs::exists(arrived));
        EXPECT_EQ(sha256Hex(arrived), file.digest);
        EXPECT_EQ(modifiedSecond(arrived), file.second);
        EXPECT_EQ(fs::exists(source + "/" + file.path), !direction.move);
    }
    EXPECT_TRUE(fs::is_directory(destination + "/Tree/sub/deeper"));
    EXPECT_EQ(fs::exists(source + "/Tree"), !direction.move);
    EXPECT_GT(installs.load(), 0);
    EXPECT_EQ(installsWithoutSources.load(), 0);

    EXPECT_TRUE(transfer.stagedFolders(receiver).empty());
    EXPECT_TRUE(transactionFoldersBelow(destination).empty());
    // Each side lets the ended transfer go just after it reports it completed.
    EXPECT_TRUE(sending.waitUntil([&] { return !sending.bridge()->lookupTransfer(*id); }));
    EXPECT_TRUE(receiving.waitUntil([&] { return !receiving.bridge()->lookupTransfer(*id); }));

    // What the parents see: each side's states in order, completed once, and the last line whole.
    auto senderStates = sending.statesOf(*id);
    auto receiverStates = receiving.statesOf(*id);
    using S = ZVMacTransferState;
    EXPECT_EQ(foldedStates(senderStates), (std::vector<S>{S::offering, S::transferring, S::completed}));
    EXPECT_EQ(foldedStates(receiverStates), (std::vector<S>{S::waiting, S::transferring, S::verifying, S::completed}));
    EXPECT_EQ(std::count(senderStates.begin(), senderStates.end(), S::completed), 1);
    EXPECT_EQ(std::count(receiverStates.begin(), receiverStates.end(), S::completed), 1);
    for (auto* side : {&sending, &receiving}) {
        const auto last = side->progress().back();
        EXPECT_EQ(last.completedBytes, last.totalBytes);
        EXPECT_EQ(last.totalBytes, 2 * kTransferChunkBytes + 1 + largeFileBytes() + 6);
        EXPECT_EQ(last.etaSeconds, 0u);
        EXPECT_EQ(last.error, 0);
        EXPECT_EQ(last.reason, 0u);
        EXPECT_EQ(last.sourceMoved, direction.move);
    }

    if (direction.fetch) {
        std::lock_guard<std::mutex> guard(fetchMutex);
        ASSERT_TRUE(fetched);
        ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(*fetched));
        EXPECT_EQ(std::get<std::vector<std::string>>(*fetched), std::vector<std::string>{destination + "/Tree"});
    }
}

INSTANTIATE_TEST_SUITE_P(BothWays, TransferData,
                         ::testing::Values(Direction{"OfferCopy", Role::controller, false, false},
                                           Direction{"OfferMove", Role::controller, false, true},
                                           Direction{"FetchCopy", Role::host, true, false},
                                           Direction{"FetchMove", Role::host, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One datagram in twenty lost, both ways: lost fragments of chunks, lost chunk
// acknowledgements and lost control messages are all repaired, and the file arrives whole.
TEST(TransferOverALossyLink, AFileArrivesWholeBothWays) {
    for (const bool fetch : {false, true}) {
        SCOPED_TRACE(fetch ? "fetch" : "offer");
        std::unique_ptr<LossyUdpRelay> relay;
        TransferPair transfer;
        transfer.route = [&](uint16_t hostPort) {
            relay = std::make_unique<LossyUdpRelay>(hostPort, LossOptions{0.0, 0.0, 0.0, fetch ? 31u : 30u});
            return relay->port();
        };
        const Role sender = fetch ? Role::host : Role::controller;
        const Role receiver = fetch ? Role::controller : Role::host;
        const std::string source = transfer.home(sender) + "/lossy.bin";
        const std::string destination = transfer.home(receiver) + "/Incoming";
        fs::create_directories(destination);
        writeRandomFile(source, 10 * kTransferChunkBytes + 77, fetch ? 12 : 11);
        transfer.pair();  // the link is up, through the relay
        ASSERT_TRUE(relay);
        relay->setLoss(0.05);

        std::optional<ZVBytes> id;
        ASSERT_TRUE(runFileTransfer(transfer, fetch, source, destination, id));
        EXPECT_EQ(sha256Hex(destination + "/lossy.bin"), sha256Hex(source));
        EXPECT_GT(relay->dropped(), 0u);
        EXPECT_TRUE(transfer.stagedFolders(receiver).empty());
        transfer.stop();
    }
}

// One file of random bytes on the sending side, offered by the controller or fetched from the
// host, and the receiver's folder it goes into.
struct OneFile {
    Role sender, receiver;
    std::string source, destination;
};
OneFile oneRandomFile(TransferPair& transfer, bool fetch, const std::string& name, uint64_t bytes, uint64_t seed) {
    OneFile file{fetch ? Role::host : Role::controller, fetch ? Role::controller : Role::host, {}, {}};
    file.source = transfer.home(file.sender) + "/" + name;
    file.destination = transfer.home(file.receiver) + "/Incoming";
    fs::create_directories(file.destination);
    writeRandomFile(file.source, bytes, seed);
    return file;
}

TEST(TransferToABusyReceiver, RefusedDeliveriesDoNotGrowTheSendersRetryTimeOut) {
    // The receiver's file work is held up 30 ms a message, as a busy disk would. Its chunks are
    // refused while their work is queued, and acknowledged once it finished: the sender must
    // not take that for loss, neither backing its time-out off nor counting repeats.
    for (const bool fetch : {false, true}) {
        SCOPED_TRACE(fetch ? "fetch" : "offer");
        TransferPair transfer;
        const auto [sender, receiver, source, destination] =
            oneRandomFile(transfer, fetch, "busy.bin", 12 * kTransferChunkBytes - 5, fetch ? 22 : 21);
        transfer.side(receiver).dispatcher()->setBeforeWorkForTesting(
            [](ZVByteView) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });

        std::optional<ZVBytes> id;
        ASSERT_TRUE(runFileTransfer(transfer, fetch, source, destination, id));
        EXPECT_EQ(sha256Hex(destination + "/busy.bin"), sha256Hex(source));

        auto& channel = transfer.side(sender).channel();
        // Backed off to its cap of 4 s when each refusal counted as a loss. How many repeats
        // there were is not judged here: on a loaded machine a receiver that answers late is
        // silence to the sender, as a loss would be; the channel's own tests count them.
        EXPECT_LT(channel.retryTimeoutMilliseconds(), 4000u);
        transfer.stop();
    }
}

TEST(TransferToABusyReceiver, AChunkHeldUpBeforeItsWorkHoldsUpNoneBehindIt) {
    // The disk stalls under the first chunk's work: the chunks behind it are still written,
    // recorded and acknowledged meanwhile, and once it goes on the file arrives whole.
    for (const bool fetch : {false, true}) {
        SCOPED_TRACE(fetch ? "fetch" : "offer");
        TransferPair transfer;
        const auto [sender, receiver, source, destination] =
            oneRandomFile(transfer, fetch, "stalled.bin", 12 * kTransferChunkBytes + 7, fetch ? 32 : 31);
        struct Stall {
            std::mutex mutex;
            std::condition_variable released;
            bool holding = true;
            bool taken = false;
        };
        auto stall = std::make_shared<Stall>();
        transfer.side(receiver).dispatcher()->setBeforeWorkForTesting([stall](ZVByteView message) {
            auto header = peekFileMessageHeader(message);
            if (!header || header->type != Type::chunk) return;
            std::unique_lock<std::mutex> guard(stall->mutex);
            if (std::exchange(stall->taken, true)) return;
            stall->released.wait_for(guard, FileSessionSide::patience, [&] { return !stall->holding; });
        });
        auto release = [&] {
            {
                std::lock_guard<std::mutex> guard(stall->mutex);
                stall->holding = false;
            }
            stall->released.notify_all();
        };

        std::optional<ZVBytes> id;
        startFileTransfer(transfer, fetch, source, destination, id);
        ASSERT_TRUE(id);
        auto& side = transfer.side(receiver);
        const bool acknowledgedBehind = side.waitUntil([&] {
            size_t acknowledgements = 0;
            for (const auto& message : side.sentFor(*id)) acknowledgements += message.type == Type::chunkAck;
            return acknowledgements >= 3;
        });
        release();
        EXPECT_TRUE(acknowledgedBehind);
        ASSERT_TRUE(side.waitForState(*id, ZVMacTransferState::completed));
        ASSERT_TRUE(transfer.side(sender).waitForState(*id, ZVMacTransferState::completed));
        EXPECT_EQ(sha256Hex(destination + "/stalled.bin"), sha256Hex(source));
        EXPECT_TRUE(transfer.stagedFolders(receiver).empty());
        transfer.stop();
    }
}

TEST(TransferToABusyReceiver, AManifestLongerThanItsWorkQueueIsTakenInOrder) {
    // The receiver's file work takes a few milliseconds a message, as a busy disk would, so the
    // manifest of a folder of 600 files fills its work queue and entries wait for room. Each is
    // still taken in its turn: none runs ahead of an earlier one, fails, and waits for the
    // sender to repeat it. (A repeat that arrives after its entry was taken may run again, and
    // is answered as a repeat.)
    for (const bool fetch : {false, true}) {
        SCOPED_TRACE(fetch ? "fetch" : "offer");
        TransferPair transfer;
        const Role sender = fetch ? Role::host : Role::controller, receiver = fetch ? Role::controller : Role::host;
        const std::string source = transfer.home(sender) + "/many";
        const std::string destination = transfer.home(receiver) + "/Incoming";
        constexpr uint32_t kFiles = 600;
        fs::create_directories(source);
        fs::create_directories(destination);
        for (uint32_t i = 0; i < kFiles; ++i) std::ofstream(source + "/f" + std::to_string(i));
        std::mutex mutex;
        std::vector<uint32_t> firstRuns;  // manifest entries in the order their work first ran
        std::set<uint32_t> ran;
        transfer.side(receiver).dispatcher()->setBeforeWorkForTesting([&](ZVByteView message) {
            auto header = peekFileMessageHeader(message);
            if (!header || header->type != Type::manifest) return;
            auto decoded = ZVFileMessage::decodeForHandling(message);
            if (!decoded) return;
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (ran.insert(decoded->sequence).second) firstRuns.push_back(decoded->sequence);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });

        std::optional<ZVBytes> id;
        ASSERT_TRUE(runFileTransfer(transfer, fetch, source, destination, id));
        transfer.side(receiver).dispatcher()->setBeforeWorkForTesting({});
        EXPECT_EQ(std::distance(fs::directory_iterator(destination + "/many"), fs::directory_iterator()),
                  ptrdiff_t(kFiles));
        std::lock_guard<std::mutex> guard(mutex);
        ASSERT_EQ(firstRuns.size(), size_t(kFiles) + 1);  // the folder and its files
        // An entry whose datagram a loaded loopback dropped arrives after later ones, and those
        // run early through no fault of the order: a handful is the link's. Taken as they came,
        // dozens ran ahead in each direction.
        size_t ahead = 0;
        for (size_t i = 1; i < firstRuns.size(); ++i) ahead += firstRuns[i] != firstRuns[i - 1] + 1;
        EXPECT_LE(ahead, size_t(6)) << "entries ran ahead of an earlier one " << ahead << " times";
        transfer.stop();
    }
}

// The receiver's journal, holding up the flush of the chunk records it places: the first one's
// until a second chunk's record is in place beside it, every later one's until the test lets
// them go.
class HeldFlushJournal : public ForwardingJournal {
public:
    using ForwardingJournal::ForwardingJournal;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> placedChunks;  // distinct chunks of entry 0, in the order placed
    bool released = false;

    // A chunk's record is appended to the checkpoint as a change, or written whole.
    bool writeCheckpoint(std::string_view scope, ZVByteView id, ZVByteView plaintext,
                         const std::optional<std::string>& sessionEpoch,
                         const std::function<void()>& placed = {}) override {
        return ForwardingJournal::writeCheckpoint(scope, id, plaintext, sessionEpoch, holding(plaintext, placed));
    }
    DeltaResult appendCheckpointDelta(std::string_view scope, ZVByteView id, ZVByteView delta,
                                      const std::optional<std::string>& sessionEpoch,
                                      const std::function<void()>& placed = {}) override {
        return ForwardingJournal::appendCheckpointDelta(scope, id, delta, sessionEpoch, holding(delta, placed));
    }
    std::function<void()> holding(ZVByteView plaintext, const std::function<void()>& placed) {
        const auto chunk = chunkRecorded(plaintext);
        return [this, chunk, &placed] {
            if (!chunk) {
                if (placed) placed();
                return;
            }
            // A chunk is taken in and counted in one step, so that the order counted is the order
            // the transfer took them in: the first one's acknowledgement may name only itself.
            std::unique_lock<std::mutex> guard(mutex);
            if (placed) placed();
            if (std::find(placedChunks.begin(), placedChunks.end(), *chunk) != placedChunks.end()) return;
            placedChunks.push_back(*chunk);
            changed.notify_all();
            if (placedChunks.size() == 1)
                changed.wait_for(guard, FileSessionSide::patience, [&] { return placedChunks.size() >= 2 || released; });
            else
                changed.wait_for(guard, FileSessionSide::patience, [&] { return released; });
        };
    }
    void release() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            released = true;
        }
        changed.notify_all();
    }

private:
    // The chunk a record's step names ("...|chunk:0:K"), if it is one of entry 0's.
    static std::optional<uint64_t> chunkRecorded(ZVByteView plaintext) {
        const std::string text(plaintext.begin(), plaintext.end());
        const std::string step = "|chunk:0:";
        const size_t at = text.find(step);
        if (at == std::string::npos) return std::nullopt;
        uint64_t chunk = 0;
        size_t i = at + step.size();
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) chunk = chunk * 10 + uint64_t(text[i] - '0');
        return chunk;
    }
};

// Whether a chunkAck of entry 0 names the chunk as received.
bool acknowledges(const ZVFileMessage& ack, uint64_t chunk) {
    if (ack.type != Type::chunkAck || ack.payload.size() != 24 || loadLE32(ack.payload.data()) != 0) return false;
    const uint64_t contiguous = loadLE64(ack.payload.data() + 8), bitmap = loadLE64(ack.payload.data() + 16);
    const uint64_t base = contiguous / kTransferChunkBytes;
    if (chunk < base) return true;
    return chunk - base < 64 && (bitmap >> (chunk - base)) & 1;
}

TEST(TransferRecords, AChunkIsAcknowledgedFromItsOwnFlushedRecordWhileTheNextIsWritten) {
    // The next chunk's record is written while this one's is flushed; this chunk's acknowledgement
    // waits for its own flush and names nothing that only a record still unflushed holds.
    for (const bool fetch : {false, true}) {
        SCOPED_TRACE(fetch ? "fetch" : "offer");
        TransferPair transfer;
        const auto [sender, receiver, source, destination] =
            oneRandomFile(transfer, fetch, "recorded.bin", 12 * kTransferChunkBytes + 9, fetch ? 42 : 41);
        std::shared_ptr<HeldFlushJournal> journal;
        transfer.adjust = [&, receiver = receiver](Role role, ZVMacFileBridge::Configuration& configuration) {
            if (role != receiver) return;
            journal = std::make_shared<HeldFlushJournal>(journalBelow(transfer.home(role)));
            configuration.journal = journal;
        };

        std::optional<ZVBytes> id;
        startFileTransfer(transfer, fetch, source, destination, id);
        ASSERT_TRUE(id);
        ASSERT_TRUE(journal);
        auto& side = transfer.side(receiver);
        uint64_t first = 0, second = 0;
        const bool firstAcknowledged = side.waitUntil([&] {
            {
                std::lock_guard<std::mutex> guard(journal->mutex);
                if (journal->placedChunks.size() < 2) return false;
                first = journal->placedChunks[0];
                second = journal->placedChunks[1];
            }
            for (const auto& message : side.sentFor(*id))
                if (acknowledges(message, first)) return true;
            return false;
        });
        EXPECT_TRUE(firstAcknowledged) << "the second chunk's record was not placed beside the first one's flush";
        if (firstAcknowledged) {
            for (const auto& message : side.sentFor(*id)) EXPECT_FALSE(acknowledges(message, second));
        }
        journal->release();
        ASSERT_TRUE(side.waitForState(*id, ZVMacTransferState::completed));
        ASSERT_TRUE(transfer.side(sender).waitForState(*id, ZVMacTransferState::completed));
        EXPECT_EQ(sha256Hex(destination + "/recorded.bin"), sha256Hex(source));
        EXPECT_TRUE(transfer.stagedFolders(receiver).empty());
        transfer.stop();
    }
}

}  // namespace
}  // namespace corvessa
