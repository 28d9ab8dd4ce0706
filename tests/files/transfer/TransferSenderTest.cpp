// The sending side on real files, its peer's messages handed to the bridge as the dispatcher
// does: acknowledgements and what a later pass sends, resume ranges, the verdict, and the
// deletion of a move's sources, which removes only what was sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TransferTestSupport.h"
#include "common/LittleEndian.h"
#include "files/storage/ZVStorageError.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"
#include "files/transfer/ZVMacTransferFileIO.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Type = ZVFileMessageType;
using State = PeerTransferSession::State;

class TransferSender : public ::testing::Test {
public:
    TransferSender() : side(BridgeUnderTest::make(ZVMacFileRole::controller, folder / "home", "host-1")) {
        fs::create_directories(home() + "/items");
    }
    std::string home() const { return folder / "home"; }
    std::string item(const std::string& name) const { return home() + "/items/" + name; }
    bool handle(uint16_t type, const ZVBytes& id, const ZVBytes& payload, uint32_t flags = 0) {
        ZVBytes message = fileMessageBytes(type, id, payload);
        storeLE32(message.data() + 8, flags);
        return side.bridge->handleMessage(message, std::nullopt);
    }
    static ZVBytes ack(uint32_t entry, uint64_t contiguous, uint64_t bitmap) {
        return Wire().u32(entry).u32(0).u64(contiguous).u64(bitmap);
    }
    std::vector<ZVFileMessage> sentOf(Type type) const {
        std::vector<ZVFileMessage> found;
        for (auto& message : side.sentMessages())
            if (message.type == type) found.push_back(message);
        return found;
    }
    std::vector<uint64_t> chunkIndexesSent() const {
        std::vector<uint64_t> indexes;
        for (auto& chunk : sentOf(Type::chunk)) indexes.push_back(loadLE64(chunk.payload.data() + 8) / kTransferChunkBytes);
        return indexes;
    }
    ZVMacFileBridge::SessionPointer live(const ZVBytes& id) const { return side.bridge->lookupTransfer(id); }
    // Offers, takes the accept and acknowledges every chunk of every file, so that one pass
    // ends with complete and the transfer waits for the verdict.
    ZVBytes offerAndDeliver(const std::vector<std::string>& paths, bool move) {
        auto id = side.bridge->startOutgoingTransfer(paths, "/srv", move);
        EXPECT_TRUE(id);
        EXPECT_TRUE(handle(11, *id, {}));
        auto session = side.bridge->snapshot(live(*id));
        for (size_t i = 0; i < session->entries.size(); ++i)
            if (!session->entries[i].directory) {
                EXPECT_TRUE(handle(14, *id, ack(uint32_t(i), session->entries[i].size, 0)));
            }
        side.bridge->sendChunks(*id);
        EXPECT_EQ(live(*id)->durableState, State::awaitingVerifiedAck);
        return *id;
    }

    TemporaryFolder folder;
    BridgeUnderTest side;
};

// Acknowledgements of chunks that were on their way when the transfer was paused move its
// progress on, and it is still shown paused until it is resumed: the first one is written to
// the journal, the second merged into the next record.
TEST_F(TransferSender, AcknowledgementsAfterAPauseKeepItShownPaused) {
    writeRandomFile(item("six.bin"), 6 * kTransferChunkBytes, 1);
    auto id = side.bridge->startOutgoingTransfer({item("six.bin")}, "/srv", false);
    ASSERT_TRUE(id);
    ASSERT_TRUE(handle(11, *id, {}));
    side.bridge->sendChunks(*id);
    ASSERT_FALSE(sentOf(Type::chunk).empty());
    ASSERT_TRUE(side.bridge->pauseTransfer(*id));
    side.progress->clear();

    ASSERT_TRUE(handle(14, *id, ack(0, kTransferChunkBytes, 0)));
    ASSERT_TRUE(handle(14, *id, ack(0, 2 * kTransferChunkBytes, 0)));
    ASSERT_EQ(side.progress->size(), 2u);
    for (const auto& shown : *side.progress) EXPECT_EQ(shown.state, ZVMacTransferState::paused);
    EXPECT_EQ(side.progress->back().completedBytes, 2 * kTransferChunkBytes);

    ASSERT_TRUE(side.bridge->resumeTransfer(*id));
    ASSERT_TRUE(handle(14, *id, ack(0, 3 * kTransferChunkBytes, 0)));
    EXPECT_EQ(side.progress->back().state, ZVMacTransferState::transferring);
}

TEST_F(TransferSender, AcknowledgementsDecideWhatAPassSends) {
    writeRandomFile(item("six.bin"), 6 * kTransferChunkBytes - 7, 1);
    auto id = side.bridge->startOutgoingTransfer({item("six.bin")}, "/srv", false);
    ASSERT_TRUE(id);
    ASSERT_TRUE(handle(11, *id, {}));
    EXPECT_EQ(live(*id)->durableState, State::transferring);

    struct {
        const char* name;
        ZVBytes payload;
    } ignored[] = {
        {"contiguous off a chunk boundary", ack(0, 100, 0)},
        {"contiguous past the size", ack(0, 6 * kTransferChunkBytes, 0)},
        {"second word not 0", Wire().u32(0).u32(1).u64(0).u64(1).bytes()},
        {"23 bytes", ZVBytes(23, 0)},
        {"an entry that does not exist", ack(1, 0, 1)},
    };
    for (const auto& c : ignored) EXPECT_TRUE(handle(14, *id, c.payload)) << c.name;
    EXPECT_EQ(live(*id)->entries[0].received, 0u);
    EXPECT_TRUE(handle(14, requestID(77), ack(0, 0, 1)));  // an unknown transfer

    ASSERT_TRUE(handle(14, *id, ack(0, 2 * kTransferChunkBytes, 0b101)));
    EXPECT_EQ(live(*id)->entries[0].chunks, (std::vector<bool>{true, true, true, false, true, false}));
    EXPECT_EQ(live(*id)->entries[0].received, 4 * kTransferChunkBytes);
    // Appended to the checkpoint of the acceptance as a change of its own.
    auto stored = side.journal->listRecords("host-1");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].deltas.size(), 1u);
    auto record = decodeJournalTransfer(applyJournalDeltas(stored[0].plaintext, stored[0].deltas));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state.transitionKey.substr(record->state.transitionKey.rfind('|') + 1),
              "chunkAck:0:" + std::to_string(2 * kTransferChunkBytes) + ":5");
    EXPECT_EQ(record->entries[0].chunks, (ZVBytes{0b010111}));
    EXPECT_EQ(record->entries[0].received, 4 * kTransferChunkBytes);

    // One pass of one work item: chunk 3, chunk 5, then the end of the pass and complete.
    side.bridge->sendChunks(*id);
    EXPECT_EQ(chunkIndexesSent(), (std::vector<uint64_t>{3, 5}));
    auto completes = sentOf(Type::complete);
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].sequence, 1u);
    EXPECT_EQ(completes[0].payload, live(*id)->manifestHash);
    EXPECT_EQ(live(*id)->durableState, State::awaitingVerifiedAck);
    side.bridge->sendChunks(*id);  // nothing more is due
    EXPECT_EQ(sentOf(Type::complete).size(), 1u);
    auto last = sentOf(Type::chunk).back();
    EXPECT_EQ(loadLE32(last.payload.data() + 4), kTransferChunkBytes - 7);  // the short last chunk

    // The receiver accepts again after the data phase: the pass starts over, acknowledged
    // chunks skipped.
    ASSERT_TRUE(handle(11, *id, {}));
    EXPECT_EQ(live(*id)->durableState, State::transferring);
    side.sent->clear();
    side.bridge->sendChunks(*id);
    EXPECT_EQ(chunkIndexesSent(), (std::vector<uint64_t>{3, 5}));
}

// Acknowledgements in quick succession may share one record: each shows in the live session at
// once, and the next record written holds them all.
TEST_F(TransferSender, EveryAcknowledgementReachesTheNextRecord) {
    writeRandomFile(item("three.bin"), 3 * kTransferChunkBytes, 3);
    auto id = side.bridge->startOutgoingTransfer({item("three.bin")}, "/srv", false);
    ASSERT_TRUE(id);
    ASSERT_TRUE(handle(11, *id, {}));
    ASSERT_TRUE(handle(14, *id, ack(0, kTransferChunkBytes, 0)));
    ASSERT_TRUE(handle(14, *id, ack(0, kTransferChunkBytes, 0b10)));
    ASSERT_TRUE(handle(14, *id, ack(0, 3 * kTransferChunkBytes, 1)));
    EXPECT_EQ(live(*id)->entries[0].chunks, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(live(*id)->entries[0].received, 3 * kTransferChunkBytes);

    side.bridge->sendChunks(*id);  // nothing left to send: the pass ends with complete
    EXPECT_TRUE(sentOf(Type::chunk).empty());
    auto record = decodeJournalTransfer(side.journal->listRecords("host-1")[0].plaintext);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state.durableState, State::awaitingVerifiedAck);
    EXPECT_EQ(record->entries[0].received, 3 * kTransferChunkBytes);
}

TEST_F(TransferSender, ARefusingChannelNeverSkipsAChunk) {
    TemporaryFolder other;
    std::atomic<bool> refuse{true};
    auto refusing = BridgeUnderTest::make(ZVMacFileRole::controller, other / "home", "host-1", [&](auto& c) {
        c.send = [&refuse](const ZVBytes& message, ZVReliablePriority) {
            return !refuse || ZVFileMessage::decode(message)->type != Type::chunk;
        };
    });
    fs::create_directories(other / "home");
    writeRandomFile(other / "home/two.bin", 2 * kTransferChunkBytes, 2);
    auto id = refusing.bridge->startOutgoingTransfer({other / "home/two.bin"}, "/srv", false);
    ASSERT_TRUE(id);
    ASSERT_TRUE(refusing.bridge->handleMessage(fileMessageBytes(11, *id, {}), std::nullopt));
    for (int i = 0; i < 3; ++i) refusing.bridge->sendChunks(*id);
    auto session = refusing.bridge->lookupTransfer(*id);
    EXPECT_EQ(session->sendOffset, 0u);
    EXPECT_EQ(session->durableState, State::transferring);
}

// A pass the full channel stopped goes on as soon as the channel has room, within the four
// chunks of its tick; a new tick, or the sending step alone (the controller's on the channel's
// acknowledgements), gives four more. The channel here takes a set number of chunks before it
// is full; the test ticks and makes room itself and waits after each step until the executor
// has run what the step queued. Each case runs twice: the sender learns that the channel is
// full from a refused send, or by asking it first, and then never hands it a chunk while full.
TEST_F(TransferSender, APassTheFullChannelStoppedGoesOnWhenItHasRoom) {
    constexpr int unlimited = 1 << 20;
    enum class Step { tick, room, sending };
    struct Then {
        Step step;
        int takes;  // chunks the channel takes from now on before it is full
        std::vector<uint64_t> sent;
    };
    struct {
        const char* name;
        std::vector<Then> steps;
    } cases[] = {
        {"full after one chunk, room in the same tick",
         {{Step::tick, 1, {0}}, {Step::room, unlimited, {0, 1, 2, 3}}, {Step::tick, unlimited, {0, 1, 2, 3, 4, 5, 6, 7}}}},
        {"full at once, room in the same tick", {{Step::tick, 0, {}}, {Step::room, unlimited, {0, 1, 2, 3}}}},
        {"room only after the next tick",
         {{Step::tick, 1, {0}}, {Step::tick, 0, {0}}, {Step::room, unlimited, {0, 1, 2, 3, 4}}}},
        {"full again after some room",
         {{Step::tick, 1, {0}}, {Step::room, 1, {0, 1}}, {Step::room, unlimited, {0, 1, 2, 3}}}},
        {"room while nothing was refused", {{Step::tick, unlimited, {0, 1, 2, 3}}, {Step::room, unlimited, {0, 1, 2, 3}}}},
        {"the sending step between ticks",
         {{Step::tick, unlimited, {0, 1, 2, 3}}, {Step::sending, 1, {0, 1, 2, 3, 4}},
          {Step::room, unlimited, {0, 1, 2, 3, 4, 5, 6, 7}}}},
    };
    for (const bool asks : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (asks ? ", asking for room" : ", told by refusals"));
        TemporaryFolder other;
        auto takes = std::make_shared<std::atomic<int>>(0);
        auto handedWhileFull = std::make_shared<std::atomic<bool>>(false);
        auto sender = BridgeUnderTest::make(ZVMacFileRole::controller, other / "home", "host-1", [&](auto& configuration) {
            configuration.send = [takes, handedWhileFull, sent = configuration.send](const ZVBytes& message,
                                                                                    ZVReliablePriority priority) {
                if (ZVFileMessage::decode(message)->type == Type::chunk && takes->fetch_sub(1) <= 0) {
                    ++*takes;
                    *handedWhileFull = true;
                    return false;
                }
                return sent(message, priority);
            };
            if (asks) configuration.roomFor = [takes](size_t) { return takes->load() > 0; };
        });
        writeRandomFile(other / "home/eight.bin", 8 * kTransferChunkBytes, 8);
        auto id = sender.bridge->startOutgoingTransfer({other / "home/eight.bin"}, "/srv", false);
        ASSERT_TRUE(id);
        ASSERT_TRUE(sender.bridge->handleMessage(fileMessageBytes(11, *id, {}), std::nullopt));
        auto settled = [&] {
            auto done = std::make_shared<std::promise<void>>();
            auto future = done->get_future();
            EXPECT_TRUE(sender.bridge->transferExecutor()->submitBarrier([done](const MacFileTransferContext&) {
                done->set_value();
                return true;
            }));
            return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        };
        for (const auto& then : c.steps) {
            *takes = then.takes;
            if (then.step == Step::tick) sender.bridge->tick();
            else if (then.step == Step::sending) sender.bridge->tickSending();
            else sender.bridge->channelHasRoom();
            ASSERT_TRUE(settled());
            std::vector<uint64_t> indexes;
            for (auto& message : sender.sentMessages())
                if (message.type == Type::chunk) indexes.push_back(loadLE64(message.payload.data() + 8) / kTransferChunkBytes);
            EXPECT_EQ(indexes, then.sent);
        }
        if (asks) {
            EXPECT_FALSE(*handedWhileFull);
        }
    }
}

TEST_F(TransferSender, ResumeRangesThatDoNotFitAreRefused) {
    writeRandomFile(item("three.bin"), 3 * kTransferChunkBytes, 3);
    auto id = offerAndDeliver({item("three.bin")}, false);
    const ZVBytes hash = live(id)->manifestHash;
    auto ranges = [&](uint32_t entry, uint64_t contiguous, const ZVBytes& bitmap, const ZVBytes& withHash) {
        return Wire().text("ZVDF").u16(4).raw(id).raw(withHash).u32(entry).u32(uint32_t(bitmap.size())).u64(contiguous)
            .raw(bitmap).bytes();
    };
    struct {
        const char* name;
        ZVBytes payload;
    } refused[] = {
        {"a bitmap of 4097 bytes", ranges(0, 0, ZVBytes(4097, 0), hash)},
        {"a bitmap one byte longer than the chunks need", ranges(0, 0, ZVBytes(2, 0), hash)},
        {"contiguous a byte past a chunk boundary", ranges(0, kTransferChunkBytes + 1, {}, hash)},
        {"another manifest hash", ranges(0, 0, ZVBytes{1}, ZVBytes(32, 9))},
        {"a length field that lies", [&] {
             ZVBytes p = ranges(0, 0, ZVBytes{1}, hash);
             p.push_back(0);
             return p;
         }()},
    };
    for (const auto& c : refused) {
        EXPECT_TRUE(handle(16, id, c.payload, 2)) << c.name;
        EXPECT_EQ(live(id)->durableState, State::awaitingVerifiedAck) << c.name;
    }
    // The receiver holds chunks 0 and 2: the sender goes back and sends chunk 1 only.
    side.sent->clear();
    ASSERT_TRUE(handle(16, id, ranges(0, kTransferChunkBytes, ZVBytes{0b10}, hash), 2));
    EXPECT_EQ(live(id)->durableState, State::transferring);
    EXPECT_EQ(live(id)->entries[0].chunks, (std::vector<bool>{true, false, true}));
    side.bridge->sendChunks(id);
    EXPECT_EQ(chunkIndexesSent(), std::vector<uint64_t>{1});
    EXPECT_EQ(sentOf(Type::complete).size(), 1u);
}

TEST_F(TransferSender, VerdictsRepeatsAndProtocolErrors) {
    writeFile(item("a.txt"), "a");
    auto copy = offerAndDeliver({item("a.txt")}, false);
    EXPECT_TRUE(handle(19, copy, {}));
    EXPECT_EQ(sentOf(Type::verifiedAck).size(), 1u);
    EXPECT_FALSE(live(copy));
    // The receiver repeats its verdict: answered from the receipt.
    EXPECT_TRUE(handle(19, copy, {}));
    EXPECT_EQ(sentOf(Type::verifiedAck).size(), 2u);
    EXPECT_TRUE(fs::exists(item("a.txt")));

    auto early = side.bridge->startOutgoingTransfer({item("a.txt")}, "/srv", false);
    EXPECT_TRUE(handle(19, *early, {}));  // before the data phase ended
    EXPECT_EQ(sentOf(Type::reject).back().payload, reasonPayload(11));
    EXPECT_FALSE(live(*early));
    auto withPayload = offerAndDeliver({item("a.txt")}, false);
    EXPECT_TRUE(handle(19, withPayload, {1}));
    EXPECT_EQ(sentOf(Type::reject).back().payload, reasonPayload(11));

    auto failing = offerAndDeliver({item("a.txt")}, false);
    EXPECT_TRUE(handle(20, failing, reasonPayload(12)));
    EXPECT_EQ(side.progress->back().state, ZVMacTransferState::failed);
    EXPECT_EQ(side.progress->back().reason, 12u);
    EXPECT_EQ(side.progress->back().error, 94);
    EXPECT_TRUE(side.bridge->retryRecords.lookup(side.bridge->transferKey(failing)).has_value());
}

TEST_F(TransferSender, AMoveDeletesOnlyWhatItSent) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(TransferSender&)> prepare;  // the offered roots
        std::function<void(TransferSender&)> afterOffer;
        std::vector<std::string> remaining;  // below items/, afterwards
        bool completed;
    } cases[] = {
        {"everything as it was sent",
         [](TransferSender& t) {
             fs::create_directories(t.item("F/sub"));
             writeFile(t.item("F/a"), "a");
             writeFile(t.item("F/sub/b"), "b");
             return std::vector<std::string>{t.item("F")};
         },
         [](TransferSender&) {}, {}, true},
        {"a file added to the folder after the walk",
         [](TransferSender& t) {
             fs::create_directories(t.item("F"));
             writeFile(t.item("F/a"), "a");
             return std::vector<std::string>{t.item("F")};
         },
         [](TransferSender& t) { writeFile(t.item("F/late"), "never sent"); }, {"F", "F/late"}, false},
        {"a file that changed after it was sent",
         [](TransferSender& t) {
             writeFile(t.item("g"), "g");
             writeFile(t.item("h"), "h");
             return std::vector<std::string>{t.item("g"), t.item("h")};
         },
         [](TransferSender& t) { writeFile(t.item("g"), "grown"); }, {"g"}, false},
        {"an offered link goes as the link",
         [](TransferSender& t) {
             writeFile(t.item("target"), "t");
             fs::create_symlink(t.item("target"), t.item("link"));
             return std::vector<std::string>{t.item("link")};
         },
         [](TransferSender&) {}, {"target"}, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(item(""));
        fs::create_directories(item(""));
        auto id = offerAndDeliver(c.prepare(*this), true);
        c.afterOffer(*this);
        const size_t acks = sentOf(Type::verifiedAck).size();
        EXPECT_TRUE(handle(19, id, {}));
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(item("")))
            left.push_back(fs::relative(entry.path(), item("")));
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.remaining);
        // The receiver finishes its side either way.
        EXPECT_EQ(sentOf(Type::verifiedAck).size(), acks + 1);
        EXPECT_EQ(side.progress->back().state, c.completed ? ZVMacTransferState::completed : ZVMacTransferState::failed);
        if (c.completed) continue;
        auto record = side.bridge->retryRecords.lookup(side.bridge->transferKey(id));
        ASSERT_TRUE(record);
        EXPECT_TRUE(side.bridge->snapshot(record->transfer)->retryDeletionOnly);
        EXPECT_EQ(side.bridge->snapshot(record->transfer)->retryPaths.size(), 1u);
    }

    // Once what stood in the way is gone, a retry deletes the rest and completes the same transfer.
    fs::remove_all(item(""));
    fs::create_directories(item("F"));
    writeFile(item("F/a"), "a");
    auto id = offerAndDeliver({item("F")}, true);
    writeFile(item("F/late"), "late");
    EXPECT_TRUE(handle(19, id, {}));
    EXPECT_TRUE(fs::exists(item("F")));
    fs::remove(item("F/late"));
    EXPECT_EQ(side.bridge->retryTransfer(id), id);
    EXPECT_FALSE(fs::exists(item("F")));
    EXPECT_EQ(side.progress->back().state, ZVMacTransferState::completed);
}

TEST_F(TransferSender, SourcesAreReadOnlyAsRegularFilesOfTheirSize) {
    writeFile(item("file"), "12345");
    ASSERT_EQ(::mkfifo(item("pipe").c_str(), 0600), 0);
    fs::create_symlink(item("file"), item("link"));
    struct {
        const char* name;
        std::string path;
        uint64_t offset, length, size;
        int code;
    } cases[] = {
        {"a FIFO fails at once", item("pipe"), 0, 1, 1, 22},
        {"a link is not followed", item("link"), 0, 1, 5, 62},
        {"another size than announced", item("file"), 0, 1, 6, 22},
        {"a range past the size", item("file"), 4, 2, 5, 27},
        {"a missing file", item("missing"), 0, 1, 5, 2},
    };
    for (const auto& c : cases) {
        ZVBytes out;
        try {
            readSourceChunk(c.path, c.offset, c.length, c.size, {}, out);
            ADD_FAILURE() << c.name;
        } catch (const ZVPosixError& error) {
            EXPECT_EQ(error.code(), c.code) << c.name;
        }
    }
    ZVBytes out = {9};
    readSourceChunk(item("file"), 1, 3, 5, {}, out);
    EXPECT_EQ(out, (ZVBytes{9, '2', '3', '4'}));
}

}  // namespace
}  // namespace corvessa
