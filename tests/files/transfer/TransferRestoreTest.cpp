// Parking transfers at a disconnect and reading them back from the real journal: what comes back
// in which state, what repeats its pending action, and which records are removed (telling the
// peer) or kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "TransferTestSupport.h"
#include "common/Hex.h"
#include "common/LittleEndian.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"
#include "files/transfer/ZVMacTransferManifest.h"
#include "platform/FileSystem.h"
#include "platform/PropertyList.h"
#include "platform/Uuid.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Type = ZVFileMessageType;
using State = PeerTransferSession::State;
using platform::PropertyList;

class TransferRestore : public ::testing::Test {
public:
    void suspend(BridgeUnderTest& side) {
        std::lock_guard<std::recursive_mutex> guard(side.bridge->lock());
        side.bridge->suspendForReconnect();
    }
    bool resume(BridgeUnderTest& side) {
        std::lock_guard<std::recursive_mutex> guard(side.bridge->lock());
        return side.bridge->resumeFromJournal();
    }
    static std::vector<ZVFileMessage> sentOf(BridgeUnderTest& side, Type type) {
        std::vector<ZVFileMessage> found;
        for (auto& message : side.sentMessages())
            if (message.type == type) found.push_back(message);
        return found;
    }
    size_t records(BridgeUnderTest& side, const std::string& peer) { return side.journal->listRecords(peer).size(); }
    // A record written straight into the journal.
    void write(BridgeUnderTest& side, const PeerTransferSession& session) {
        ASSERT_TRUE(side.journal->writeRecord(session.peerIdentity, session.id, *encodeJournalTransfer(session)));
    }

    TemporaryFolder folder;
};

TEST_F(TransferRestore, AnOutgoingTransferComesBackAndWaitsForTheReceiversRanges) {
    auto side = BridgeUnderTest::make(ZVMacFileRole::controller, folder / "home", "host-1");
    writeFile(folder / "home/a.txt", "a");
    auto id = side.bridge->startOutgoingTransfer({folder / "home/a.txt"}, "/srv", false);
    ASSERT_TRUE(id);
    const std::string epoch = side.bridge->sessionEpoch();
    suspend(side);
    EXPECT_NE(side.bridge->sessionEpoch(), epoch);
    EXPECT_EQ(side.bridge->transfers.size(), 0u);
    auto parked = decodeJournalTransfer(side.journal->listRecords("host-1")[0].plaintext);
    EXPECT_EQ(parked->state.durableState, State::waitingReconnect);
    EXPECT_EQ(parked->state.reconnectState, State::awaitingAccept);

    side.sent->clear();
    EXPECT_TRUE(resume(side));
    auto live = side.bridge->lookupTransfer(*id);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->durableState, State::awaitingAccept);
    EXPECT_EQ(live->sessionEpoch, epoch);  // its records keep their names
    EXPECT_EQ(live->controlEpoch, side.bridge->sessionEpoch());
    EXPECT_EQ(side.progress->back().state, ZVMacTransferState::waitingReconnect);
    // Its pending action, the manifest, goes out again.
    EXPECT_EQ(sentOf(side, Type::manifest).size(), 1u);
    // Read again, the live transfer is not restored twice.
    EXPECT_TRUE(resume(side));
    EXPECT_EQ(side.bridge->transfers.size(), 1u);
}

TEST_F(TransferRestore, APausedTransferStaysPausedAndSaysSoOnce) {
    auto side = BridgeUnderTest::make(ZVMacFileRole::host, folder / "home", "controller-1");
    fs::create_directories(folder / "home/Documents");
    ZVBytes id = requestID(1);
    ASSERT_TRUE(side.bridge->handleMessage(manifestMessage(id, 0, 1, ManifestEntry{"f", 3, false, sha256Of("abc")},
                                                           folder / "home/Documents"),
                                           std::nullopt));
    ASSERT_TRUE(side.bridge->handleMessage(fileMessageBytes(15, id, {}), std::nullopt));
    suspend(side);
    side.sent->clear();
    EXPECT_TRUE(resume(side));
    auto live = side.bridge->lookupTransfer(id);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->durableState, State::paused);
    EXPECT_EQ(sentOf(side, Type::pause).size(), 1u);
    EXPECT_EQ(side.sent->size(), 1u);
}

TEST_F(TransferRestore, ASecondSuspensionKeepsTheFirstState) {
    auto side = BridgeUnderTest::make(ZVMacFileRole::controller, folder / "home", "host-1");
    writeFile(folder / "home/a.txt", "a");
    auto id = side.bridge->startOutgoingTransfer({folder / "home/a.txt"}, "/srv", false);
    auto live = side.bridge->lookupTransfer(*id);
    ASSERT_TRUE(side.bridge->persistDurable(live, {State::waitingReconnect, std::nullopt, "accept-reconcile"},
                                            [](PeerTransferSession& d) { d.reconnectState = State::awaitingAccept; }));
    suspend(side);
    auto parked = decodeJournalTransfer(side.journal->listRecords("host-1")[0].plaintext);
    EXPECT_EQ(parked->state.durableState, State::waitingReconnect);
    EXPECT_EQ(parked->state.reconnectState, State::awaitingAccept);
}

TEST_F(TransferRestore, RecordsThatCannotComeBack) {
    auto side = BridgeUnderTest::make(ZVMacFileRole::controller, folder / "home", "host-1");
    writeFile(folder / "home/a.txt", "aaaa");
    const std::string epoch = platform::newUuidText();
    auto crafted = [&](uint8_t seed, size_t entries, bool withPlan) {
        PeerTransferSession session(requestID(seed), true, "host-1", epoch, epoch);
        session.durableState = State::transferring;
        session.expectedEntries = int64_t(entries);
        for (size_t i = 0; i < entries; ++i)
            session.entries.push_back(ZVMacTransferEntry::make(std::string("e").append(std::to_string(i)), std::nullopt, 0, 0, true, ZVBytes(32)));
        session.manifestHash = manifestHash(session.entries);
        if (withPlan) session.transactionPlan = ZVBytes{1, 2, 3};
        return session;
    };
    write(side, crafted(1, 4097, false));  // more entries than a transfer holds
    auto mismatched = crafted(2, 1, true);
    mismatched.manifestHash = ZVBytes(32, 9);  // does not match its entries, but holds a plan
    write(side, mismatched);
    // The same transfer under two epochs: ambiguous, so neither is touched.
    auto twice = crafted(3, 1, false);
    write(side, twice);
    PeerTransferSession other(requestID(3), true, "host-1", platform::newUuidText(), epoch);
    static_cast<PeerTransferSessionState&>(other) = twice;
    write(side, other);
    // A sender whose source changed since the offer.
    auto id = side.bridge->startOutgoingTransfer({folder / "home/a.txt"}, "/srv", false);
    ASSERT_TRUE(id);
    suspend(side);
    writeFile(folder / "home/a.txt", "bbbb");
    ASSERT_EQ(records(side, "host-1"), 5u);

    side.sent->clear();
    EXPECT_FALSE(resume(side));
    EXPECT_EQ(side.bridge->transfers.size(), 0u);
    auto cancels = sentOf(side, Type::cancel);
    ASSERT_EQ(cancels.size(), 2u);
    for (const auto& cancel : cancels) {
        // The peer hears that a transfer it may still wait for is gone.
        uint32_t expected = cancel.transferID == *id ? 13 : 1;
        EXPECT_EQ(cancel.payload, reasonPayload(expected));
        EXPECT_NE(cancel.transferID, requestID(2));
    }
    auto left = side.journal->listRecords("host-1");
    ASSERT_EQ(left.size(), 3u);  // the plan and the two copies
    for (const auto& record : left) EXPECT_TRUE(record.transferID == requestID(2) || record.transferID == requestID(3));
    EXPECT_FALSE(resume(side));
    EXPECT_EQ(records(side, "host-1"), 3u);
}

// The checkpoint of an incoming transfer as the journal stored it before progress logs existed
// (written by that build and kept as it came): the whole record in one file, chunks 0 and 2 of
// "photos/a.jpg" received. Restored by this build, with the machine's own parts (its staging
// folder and destination) put in, it comes back as it was, and its next step writes it whole.
TEST_F(TransferRestore, ACheckpointStoredBeforeProgressLogsComesBackAsItWas) {
    std::ifstream in(std::string(CORVESSA_SOURCE_DIR) +
                         "/tests/files/transfer/data/incoming-checkpoint-without-progress-log.bplist",
                     std::ios::binary);
    const ZVBytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(stored.size(), 1755u);
    const ZVBytes id = {0x6a, 0x1e, 0x00, 0x42, 0x13, 0x37, 0x20, 0x26, 0x12, 0x17, 0x18, 0x26, 0xa0, 0xb1, 0xc2, 0xd3};
    const std::string epoch = "5B0E3C1A-7D2F-4C8E-9A61-0F3D2B7C8E19";

    auto side = BridgeUnderTest::make(ZVMacFileRole::host, folder / "home", "controller-1");
    const std::string destination = folder / "home/Incoming";
    const std::string stagingRoot = folder / "home/.cache/Corvessa/transfers";
    const std::string staging = stagingRoot + "/" + transferRegistryKey("controller-1", epoch, id);
    fs::create_directories(destination);
    fs::create_directories(staging + "/photos");
    ::chmod(stagingRoot.c_str(), 0700);
    writeFile(staging + "/" + stagedFilePath("photos/a.jpg"), std::string(2 * kTransferChunkBytes + 1000, 'a'));
    struct stat status {};
    ASSERT_EQ(::lstat(staging.c_str(), &status), 0);
    PropertyList tree = PropertyList::decodeBinary(stored);
    tree.set("destination", PropertyList::string(destination));
    tree.set("stagingIdentity", ZVRootedIdentity::fromStat(status).toPropertyList());
    tree.set("stagingRootAncestry",
             identityListToPropertyList(ZVRootedDirectory::openAbsolutePath(stagingRoot, false)->ancestry()));
    ASSERT_TRUE(side.journal->writeRecord("controller-1", id, tree.encodeBinary()));

    EXPECT_TRUE(resume(side));
    auto live = side.bridge->lookupTransfer(id);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->durableState, State::transferring);
    EXPECT_EQ(live->replayAction, "resumeRanges");
    ASSERT_EQ(live->entries.size(), 3u);
    EXPECT_EQ(live->entries[0].manifestPath, "photos");
    EXPECT_TRUE(live->entries[0].directory);
    EXPECT_EQ(live->entries[1].manifestPath, "photos/a.jpg");
    EXPECT_EQ(live->entries[1].chunks, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(live->entries[1].received, kTransferChunkBytes + 1000);
    EXPECT_EQ(live->entries[2].manifestPath, "photos/b.jpg");
    EXPECT_EQ(live->entries[2].chunks, (std::vector<bool>{false}));
    EXPECT_EQ(live->manifestPrefix.size(), 3u);
    EXPECT_EQ(live->manifestHash, manifestHash(live->entries));
    // What it asks for again: the ranges it holds of each file.
    EXPECT_FALSE(sentOf(side, Type::resume).empty());

    // Its next step stands on a record written whole by this build, with its log beside it.
    ZVMacJournalDelta flags;
    flags.entryIndex = 2;
    flags.bitmap = 1;
    ASSERT_EQ(side.bridge->persistStep(live, "chunk:2:0", "resumeRanges", flags,
                                       [](PeerTransferSession& draft) {
                                           draft.entries[2].chunks[0] = true;
                                           draft.entries[2].received = 1024;
                                       }),
              ZVMacFileBridge::Durable::applied);
    ASSERT_EQ(side.bridge->persistStep(live, "chunk:1:1", "resumeRanges", [] {
        ZVMacJournalDelta second;
        second.entryIndex = 1;
        second.base = 1;
        second.bitmap = 1;
        return second;
    }(), [](PeerTransferSession& draft) {
        draft.entries[1].chunks[1] = true;
        draft.entries[1].received += kTransferChunkBytes;
    }), ZVMacFileBridge::Durable::applied);
    auto records = side.journal->listRecords("controller-1");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].deltas.size(), 1u);
    auto record = decodeJournalTransfer(applyJournalDeltas(records[0].plaintext, records[0].deltas));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->entries.at(1).chunks, (ZVBytes{0b111}));
    EXPECT_EQ(record->entries.at(2).chunks, (ZVBytes{0b1}));
    EXPECT_EQ(record->entries.at(2).received, 1024u);
}

// The entries of a manifest between its first and its last are written to the transfer's log
// without a flush of their own: a crash may keep only a first part of them. Restarted with
// what stood (each cut below), the receiver takes the whole manifest its sender offers again
// after the reconnect: the entries it kept as repeats, the rest as new, and it ends as a run
// that was never cut.
TEST_F(TransferRestore, AManifestCutShortByACrashIsTakenInAgainFromWhatItsRecordKept) {
    const ZVBytes id = requestID(7);
    const std::vector<ManifestEntry> manifest = {{"d", 0, true},
                                                 {"d/a", 3, false, sha256Of("abc")},
                                                 {"d/b", 3, false, sha256Of("bcd")},
                                                 {"d/c", 3, false, sha256Of("cde")},
                                                 {"d/e", 3, false, sha256Of("def")},
                                                 {"d/f", 3, false, sha256Of("efg")}};
    const uint32_t count = uint32_t(manifest.size());
    struct {
        const char* name;
        size_t wholeFrames;  // of the four entries between the first and the last
        bool partOfNext;
    } cases[] = {
        {"no entry after the first", 0, false},
        {"two entries, the third cut inside", 2, true},
        {"every entry before the last", 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder run;
        const std::string home = run / "home", destination = run / "home/Documents";
        fs::create_directories(destination);
        auto message = [&](uint32_t index) {
            return manifestMessage(id, index, count, manifest[index], index == 0 ? destination : "");
        };
        ZVBytes uncut;
        {
            auto first = BridgeUnderTest::make(ZVMacFileRole::host, home, "controller-1");
            for (uint32_t index = 0; index + 1 < count; ++index)
                ASSERT_TRUE(first.bridge->handleMessage(message(index), std::nullopt));
            ASSERT_EQ(first.bridge->lookupTransfer(id)->entries.size(), count - 1);
            // Uninterrupted, the last entry ends the intake with this manifest.
            auto whole = BridgeUnderTest::make(ZVMacFileRole::host, run / "other", "controller-1");
            fs::create_directories(run / "other/Documents");
            for (uint32_t index = 0; index < count; ++index)
                ASSERT_TRUE(whole.bridge->handleMessage(
                    manifestMessage(id, index, count, manifest[index], index == 0 ? std::string(run / "other/Documents") : ""),
                    std::nullopt));
            uncut = whole.bridge->lookupTransfer(id)->manifestHash;
        }
        // What the crash kept of the log: its frames (a u32 length and a sealed box) up to the cut.
        fs::path log;
        for (const auto& entry : fs::directory_iterator(home + "/.cache/Corvessa/transfers/resume"))
            if (entry.path().extension() == ".zvl") log = entry.path();
        ASSERT_FALSE(log.empty());
        const std::string bytes = readFile(log);
        std::vector<size_t> ends;
        for (size_t at = 0; at + 4 <= bytes.size();) {
            at += 4 + loadLE32(reinterpret_cast<const uint8_t*>(bytes.data() + at));
            ends.push_back(at);
        }
        ASSERT_EQ(ends.size(), 4u);
        ASSERT_EQ(ends.back(), bytes.size());
        size_t keep = c.wholeFrames == 0 ? 0 : ends[c.wholeFrames - 1];
        if (c.partOfNext) keep += 10;
        fs::resize_file(log, keep);

        auto restarted = BridgeUnderTest::make(ZVMacFileRole::host, home, "controller-1");
        EXPECT_TRUE(resume(restarted));
        auto live = restarted.bridge->lookupTransfer(id);
        ASSERT_TRUE(live);
        EXPECT_EQ(live->durableState, State::offeringManifest);
        EXPECT_EQ(live->entries.size(), 1 + c.wholeFrames);
        // The sender offers its manifest again from the start.
        for (uint32_t index = 0; index < count; ++index)
            EXPECT_TRUE(restarted.bridge->handleMessage(message(index), std::nullopt)) << index;
        live = restarted.bridge->lookupTransfer(id);
        ASSERT_TRUE(live);
        EXPECT_EQ(live->entries.size(), size_t(count));
        EXPECT_EQ(live->manifestHash, uncut);
        EXPECT_TRUE(sentOf(restarted, Type::reject).empty());
        EXPECT_EQ(sentOf(restarted, Type::accept).size(), 1u);
        // Its record holds the whole manifest.
        auto records = restarted.journal->listRecords("controller-1");
        ASSERT_EQ(records.size(), 1u);
        auto record = decodeJournalTransfer(applyJournalDeltas(records[0].plaintext, records[0].deltas));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->entries.size(), size_t(count));
        EXPECT_EQ(record->state.manifestHash, uncut);
    }
}

TEST_F(TransferRestore, AtMost32LiveTransfers) {
    for (size_t live : {31u, 32u}) {
        SCOPED_TRACE(live);
        TemporaryFolder home;
        auto side = BridgeUnderTest::make(ZVMacFileRole::controller, home / "home", "host-1");
        writeFile(home / "home/a.txt", "a");
        auto id = side.bridge->startOutgoingTransfer({home / "home/a.txt"}, "/srv", false);
        suspend(side);
        {
            std::lock_guard<std::recursive_mutex> guard(side.bridge->manifestLock());
            for (size_t i = 0; i < live; ++i)
                side.bridge->registerSession(side.bridge->makeSession(requestID(uint8_t(100 + i)), true));
        }
        EXPECT_EQ(resume(side), live == 31);
        EXPECT_EQ(bool(side.bridge->lookupTransfer(*id)), live == 31);
    }
}

TEST_F(TransferRestore, AReceiptWhoseItemsAreGoneIsNotRestored) {
    auto side = BridgeUnderTest::make(ZVMacFileRole::host, folder / "home", "controller-1");
    fs::create_directories(folder / "home/Documents");
    ZVBytes id = requestID(5);
    ASSERT_TRUE(side.bridge->handleMessage(
        manifestMessage(id, 0, 1, ManifestEntry{"f", 3, false, sha256Of("abc")}, folder / "home/Documents"), std::nullopt));
    ASSERT_TRUE(side.bridge->handleMessage(fileMessageBytes(13, id, Wire().u32(0).u32(3).u64(0).text("abc")), std::nullopt));
    ASSERT_TRUE(side.bridge->handleMessage(fileMessageBytes(18, id, side.bridge->lookupTransfer(id)->manifestHash),
                                           std::nullopt));
    ASSERT_EQ(readFile(folder / "home/Documents/f"), "abc");
    suspend(side);
    side.sent->clear();
    EXPECT_TRUE(resume(side));  // back, waiting for the final acknowledgement, and saying verifyOK again
    ASSERT_TRUE(side.bridge->lookupTransfer(id));
    EXPECT_EQ(side.bridge->lookupTransfer(id)->durableState, State::awaitingVerifiedAck);
    EXPECT_EQ(sentOf(side, Type::verifyOK).size(), 1u);
    suspend(side);
    fs::remove(folder / "home/Documents/f");
    side.sent->clear();
    EXPECT_FALSE(resume(side));
    EXPECT_FALSE(side.bridge->lookupTransfer(id));
    EXPECT_TRUE(side.sent->empty());
    // It holds the plan of its commit, so the record stays.
    EXPECT_EQ(records(side, "controller-1"), 1u);
}

TEST_F(TransferRestore, NothingWithoutAPeer) {
    auto side = BridgeUnderTest::make(ZVMacFileRole::host, folder / "home", "");
    EXPECT_FALSE(resume(side));
}

}  // namespace
}  // namespace corvessa

namespace corvessa {
namespace {

using namespace corvessa::testing;

// What a run leaves in the staging root for the next start: what no live record names goes,
// whoever's transfer it was; a record's age is judged as the listing of its peer would judge it,
// also when that peer never comes back.
TEST(TransferStagingSweep, StagingThatNoLiveRecordNamesIsRemovedAtStart) {
    TemporaryFolder folder;
    const std::string home = folder / "home";
    auto side = BridgeUnderTest::make(ZVMacFileRole::controller, home, "host-1");
    const std::filesystem::path root = side.bridge->stagingRoot();
    std::filesystem::create_directories(root);
    const std::string scopeDigest = "0123456789abcdef0123456789abcdef";
    const std::string otherDigest = "fedcba9876543210fedcba9876543210";

    // The same journal files, written at other times: a record's age is the time in its header.
    const uint64_t now = uint64_t(::time(nullptr));
    auto writtenDaysAgo = [&](double days, const std::string& scope, const ZVBytes& id, const ZVBytes& plaintext) {
        auto journal = journalBelow(home, [=] { return uint64_t(int64_t(now) - int64_t(days * 86400)); });
        return journal->writeRecord(scope, id, plaintext);
    };
    auto checkpoint = [](bool plan) {
        auto value = platform::PropertyList::dictionary();
        value.set("version", platform::PropertyList::integer(2));
        if (plan) value.set("transactionPlan", platform::PropertyList::data({1}));
        return value.encodeBinary();
    };
    // host-3 once committed here, so its records may hold a plan.
    ASSERT_TRUE(side.bridge->rememberCommitScope("host-3"));

    struct Case {
        const char* name;
        std::string entry;
        bool folder;
        bool old;  // last changed an hour ago
        bool kept;
        std::function<bool(const ZVBytes& id)> record = {};  // the transfer's record, if any
        bool locked = false;  // a drag under way in a program sharing the folder holds it
    };
    const auto staged = [&](char digit) { return std::string(32, digit); };
    const Case cases[] = {
        {"an interrupted copy nobody resumes", scopeDigest + "-" + staged('b'), true, true, false},
        {"recorded for another peer", otherDigest + "-" + staged('a'), true, true, true,
         [&](const ZVBytes& id) { return side.journal->writeRecord("host-2", id, ZVBytes{1, 2, 3}); }},
        {"recorded six days ago for a peer not seen since", otherDigest + "-" + staged('1'), true, true, true,
         [&](const ZVBytes& id) { return writtenDaysAgo(6, "host-gone", id, checkpoint(false)); }},
        {"recorded eight days ago for a peer not seen since", otherDigest + "-" + staged('2'), true, true, false,
         [&](const ZVBytes& id) { return writtenDaysAgo(8, "host-gone", id, checkpoint(false)); }},
        {"recorded a day ahead (the clock was set back since)", otherDigest + "-" + staged('5'), true, true, true,
         [&](const ZVBytes& id) { return writtenDaysAgo(-1, "host-gone", id, checkpoint(false)); }},
        {"recorded eight days ago, holding a commit's plan", otherDigest + "-" + staged('3'), true, true, true,
         [&](const ZVBytes& id) { return writtenDaysAgo(8, "host-3", id, checkpoint(true)); }},
        {"recorded eight days ago by a peer that committed once, no plan", otherDigest + "-" + staged('4'), true,
         true, false, [&](const ZVBytes& id) { return writtenDaysAgo(8, "host-3", id, checkpoint(false)); }},
        {"changed just now (a manifest arriving elsewhere)", scopeDigest + "-" + staged('c'), true, false, true},
        {"a folder named like a drag's but not by its form", "drag-" + staged('d'), true, true, true},
        {"an incoming drag's folder a crash left, changed just now", "drag-" + scopeDigest + "-" + staged('f'), true,
         false, false},
        {"an incoming drag's folder held by its drag", "drag-" + otherDigest + "-" + staged('9'), true, true, true, {},
         true},
        {"a file with a staging name", scopeDigest + "-" + staged('e'), false, true, true},
    };
    for (const auto& c : cases) {
        const auto path = root / c.entry;
        if (c.record) {
            auto id = decodeHexSubstring(c.entry.substr(33));
            ASSERT_TRUE(id && c.record(*id)) << c.name;
        }
        if (c.folder) {
            std::filesystem::create_directories(path / "sub");
            writeFile(path / "sub/big.bin.part", std::string(4096, 'x'));
        } else {
            writeFile(path, "x");
        }
        if (c.old) {
            const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
        }
    }
    std::vector<platform::FileDescriptor> holds;
    for (const auto& c : cases) {
        if (!c.locked) continue;
        holds.emplace_back(::open((root / c.entry).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::flock(holds.back().get(), LOCK_EX | LOCK_NB), 0) << c.name;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(side.bridge->lock());
        side.bridge->restoreInterruptedCommits();
    }
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(root / c.entry), c.kept) << c.name;
    // Records are left to their peers' listings, which judge them as the sweep did.
    EXPECT_EQ(side.journal->listRecords("host-2").size(), 1u);
    std::set<std::string> listed;
    for (const auto& record : side.journal->listRecords("host-gone")) listed.insert(hexStringFromData(record.transferID));
    EXPECT_EQ(listed, (std::set<std::string>{staged('1'), staged('5')}));
}

}  // namespace
}  // namespace corvessa

namespace corvessa {
namespace {

using namespace corvessa::testing;

// Received clipboard sets that no clipboard offers at start go then; a set the clipboard still
// offers (a paste from it may begin) stays, and nothing goes when the clipboard cannot be read.
TEST(ClipboardSetSweep, SetsNoClipboardOffersAreRemovedAtStart) {
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> offered;  // by set number
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"nothing on the clipboard", std::vector<std::string>{}, {}},
        {"the second set's file on it", std::vector<std::string>{"2"}, {"set-2"}},
        {"a clipboard that cannot be read", std::nullopt, {"set-1", "set-2", "set-3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder folder;
        auto side = BridgeUnderTest::make(ZVMacFileRole::host, folder / "home", "controller-1");
        const std::filesystem::path sets = side.bridge->receiveRoot() + "/.ZelvaneClipboard";
        for (const char* set : {"set-1", "set-2", "set-3"}) {
            std::filesystem::create_directories(sets / set / "sub");
            writeFile((sets / set / "sub/note.txt").string(), set);
        }
        side.bridge->offeredClipboardFiles = [&]() -> std::optional<std::vector<std::string>> {
            if (!c.offered) return std::nullopt;
            std::vector<std::string> paths;
            for (const auto& n : *c.offered) paths.push_back((sets / ("set-" + n) / "sub/note.txt").string());
            return paths;
        };
        {
            std::lock_guard<std::recursive_mutex> guard(side.bridge->lock());
            side.bridge->restoreInterruptedCommits();
        }
        std::vector<std::string> kept;
        for (const auto& item : std::filesystem::directory_iterator(sets))
            if (item.path().filename().string().rfind(".zelvane-", 0) != 0) kept.push_back(item.path().filename());
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, c.kept);
    }
}

// A link in the clipboard folder's place or in a set's place is never followed by the removals:
// the folder it leads to, with its sub-folders and files, stays as it was, and so does the link.
TEST(ClipboardSetSweep, LinksAreNotFollowed) {
    struct Case {
        const char* what;
        const char* link;  // below the receive root
    };
    const Case cases[] = {
        {"the clipboard folder is a link", ".ZelvaneClipboard"},
        {"a set's folder is a link", ".ZelvaneClipboard/set-9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder folder;
        auto side = BridgeUnderTest::make(ZVMacFileRole::host, folder / "home", "controller-1");
        const fs::path root = side.bridge->receiveRoot();
        const fs::path link = root / c.link;
        const fs::path elsewhere = folder / "elsewhere";
        for (const char* sub : {"a", "b"}) {
            fs::create_directories(elsewhere / sub);
            writeFile((elsewhere / sub / "note.txt").string(), sub);
        }
        fs::create_directories(elsewhere / "empty");
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(elsewhere, link);
        const auto before = folderSnapshot(elsewhere);
        side.bridge->offeredClipboardFiles = [] { return std::make_optional(std::vector<std::string>{}); };
        {
            std::lock_guard<std::recursive_mutex> guard(side.bridge->lock());
            side.bridge->restoreInterruptedCommits();
            side.bridge->removeClipboardSetsNotOffered({});
            // As a refused or ended set's folder would be let go.
            side.bridge->removeEmptyClipboardFolder((link / "empty").string());
            side.bridge->removeEmptyClipboardFolder(link.string());
            EXPECT_FALSE(side.bridge->isClipboardSetDestination((link / "a").string()));
        }
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(folderSnapshot(elsewhere), before);
    }
}

}  // namespace
}  // namespace corvessa
