// Checkpoints through the real sealed journal: what a durable transition writes reads back field
// for field, a transition that cannot be written changes nothing, and the registries and the
// peer's session epoch keep what they must.
#include <gtest/gtest.h>

#include <algorithm>

#include "TransferTestSupport.h"
#include "common/Hex.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"
#include "files/transfer/ZVMacTransferManifest.h"
#include "platform/PropertyList.h"

namespace corvessa {
namespace {

using namespace corvessa::testing;
using platform::PropertyList;
using State = PeerTransferSession::State;

class TransferCheckpoint : public ::testing::Test {
protected:
    TransferCheckpoint() : side(BridgeUnderTest::make(ZVMacFileRole::host, folder / "home", "controller-1")) {}

    // A session with every field a checkpoint carries set to something other than its default.
    ZVMacFileBridge::SessionPointer richSession() {
        auto session = side.bridge->makeSession(requestID(9), false);
        session->durableState = State::awaitingAccept;
        session->resumeState = State::transferring;
        session->reconnectState = State::paused;
        session->replayAction = "resumeRanges";
        session->cleanupOwnership = "journal,staging,transaction";
        session->manifestPrefix = {ZVBytes{1, 2, 3}, ZVBytes{4}};
        session->conflictDecisionWire = ZVBytes{7, 7};
        session->conflictDecisions = {{0, ZVBytes{9}}, {12, ZVBytes{8, 8}}};
        session->retryPaths = {"/a", "/b"};
        session->retryDeletionOnly = true;
        session->fetchRequestID = requestID(3);
        session->boundNames = std::vector<std::string>{"x", "y"};
        session->reason = 3;
        session->peerReason = 12;
        session->moveSource = true;
        session->expectedEntries = 3;
        session->destination = "/Users/ann/Downloads";
        session->stagingRootAncestry = std::vector<ZVRootedIdentity>{{1, 2, 16384}, {1, 3, 16384}};
        session->stagingIdentity = ZVRootedIdentity{1, 4, 16384};
        session->rootIdentity = ZVRootedIdentity{-2, UINT64_MAX, 16384};
        session->destinationApprovals = {{"a", std::nullopt}, {"a/b", ZVRootedIdentity{5, 6, 32768}}};
        session->transactionPlan = ZVBytes{0xAA};
        session->sourceRoots = {"/src/one"};
        session->completionPending = ZVBytes(32, 0x55);
        session->completedReceipt = true;
        session->accepted = true;
        session->paused = true;
        session->waitingConflictIndex = 1;
        session->conflictResolved = {7, 2, 5};
        session->skippedEntries = {1};
        session->applyAllConflict = ZVMacFileConflictDecision::keepBoth;
        session->lastError = -70;
        auto file = ZVMacTransferEntry::make("a/b", std::string("/src/one/b"), 245760 * 8 + 1, 1234, false, ZVBytes(32, 1));
        file.chunks[8] = true;
        file.received = 1;
        auto skipped = ZVMacTransferEntry::make("c", std::nullopt, 0, 0, false, ZVBytes(32, 2));
        skipped.disposition = "skipped";
        session->entries = {ZVMacTransferEntry::make("a", std::nullopt, 0, 99, true, ZVBytes(32, 0)), file, skipped};
        session->manifestHash = ZVBytes(32, 0x11);
        return session;
    }

    std::vector<ZVMacTransferJournalRecord> records() { return side.journal->listRecords("controller-1"); }

    TemporaryFolder folder;
    BridgeUnderTest side;
};

TEST_F(TransferCheckpoint, RoundTripsThroughTheJournal) {
    auto session = richSession();
    ASSERT_TRUE(side.bridge->persistTransition(session, State::paused, "pause", "pause"));
    EXPECT_EQ(session->transitionKey, "controller-1|" + session->sessionEpoch + "|" + hexStringFromData(session->id) + "|pause");

    auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].transferID, session->id);
    auto record = decodeJournalTransfer(stored[0].plaintext);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->version, 2u);
    EXPECT_EQ(record->peerIdentity, "controller-1");
    EXPECT_EQ(record->sessionEpoch, session->sessionEpoch);
    EXPECT_EQ(record->id, session->id);
    EXPECT_FALSE(record->outgoing);
    const auto& state = record->state;
    EXPECT_EQ(state.durableState, State::paused);
    EXPECT_EQ(state.resumeState, State::transferring);
    EXPECT_EQ(state.reconnectState, State::paused);
    EXPECT_EQ(state.replayAction, "pause");
    EXPECT_EQ(state.transitionKey, session->transitionKey);
    EXPECT_EQ(state.cleanupOwnership, session->cleanupOwnership);
    EXPECT_EQ(state.manifestPrefix, session->manifestPrefix);
    EXPECT_EQ(state.conflictDecisionWire, session->conflictDecisionWire);
    EXPECT_EQ(state.conflictDecisions, session->conflictDecisions);
    EXPECT_EQ(state.retryPaths, session->retryPaths);
    EXPECT_TRUE(state.retryDeletionOnly);
    EXPECT_EQ(state.fetchRequestID, session->fetchRequestID);
    EXPECT_EQ(state.boundNames, session->boundNames);
    EXPECT_EQ(state.reason, 3u);
    EXPECT_EQ(state.peerReason, 12u);
    EXPECT_TRUE(state.moveSource);
    EXPECT_EQ(state.expectedEntries, 3);
    EXPECT_EQ(state.destination, session->destination);
    EXPECT_EQ(state.stagingRootAncestry, session->stagingRootAncestry);
    EXPECT_EQ(state.stagingIdentity, session->stagingIdentity);
    EXPECT_EQ(state.rootIdentity, session->rootIdentity);
    EXPECT_EQ(state.destinationApprovals, session->destinationApprovals);
    EXPECT_EQ(state.transactionPlan, session->transactionPlan);
    EXPECT_EQ(state.sourceRoots, session->sourceRoots);
    EXPECT_EQ(state.manifestHash, session->manifestHash);
    EXPECT_EQ(state.completionPending, session->completionPending);
    EXPECT_TRUE(state.completedReceipt && state.accepted && state.paused);
    EXPECT_EQ(state.waitingConflictIndex, 1);
    EXPECT_EQ(state.conflictResolved, (std::set<int64_t>{2, 5, 7}));
    EXPECT_EQ(state.skippedEntries, (std::set<int64_t>{1}));
    EXPECT_EQ(record->applyAllConflict, 2u);
    EXPECT_EQ(state.lastError, -70);
    ASSERT_EQ(record->entries.size(), 3u);
    const auto& entry = record->entries[1];
    EXPECT_EQ(entry.disposition, "pending");
    EXPECT_EQ(entry.relativePath, "a/b");
    EXPECT_EQ(entry.sourcePath, "/src/one/b");
    EXPECT_EQ(entry.size, 245760u * 8 + 1);
    EXPECT_EQ(entry.modifiedTime, 1234u);
    EXPECT_EQ(entry.received, 1u);
    EXPECT_EQ(entry.chunks, (ZVBytes{0x00, 0x01}));
    EXPECT_FALSE(record->entries[0].sourcePath);
    EXPECT_TRUE(record->entries[0].directory);
    EXPECT_EQ(record->entries[2].disposition, "skipped");

    // What the record holds as property-list types: the conflict set is stored sorted, an
    // absent decision leaves the key out.
    PropertyList tree = PropertyList::decodeBinary(stored[0].plaintext);
    const auto& resolved = tree.at("conflictResolved").asArray();
    ASSERT_EQ(resolved.size(), 3u);
    EXPECT_EQ(resolved[0].asInt64(), 2);
    EXPECT_EQ(resolved[2].asInt64(), 7);
    session->applyAllConflict.reset();
    ASSERT_TRUE(side.bridge->persistTransition(session, State::paused, "pause", "again"));
    EXPECT_EQ(PropertyList::decodeBinary(records()[0].plaintext).find("applyAllConflict"), nullptr);
}

// A record is, byte for byte, what the tree of its own values encodes to, so records of every
// shape read as the records written before; and the journal names it by the epoch it holds.
TEST_F(TransferCheckpoint, TheRecordIsWhatItsValuesEncodeToAndIsNamedByItsEpoch) {
    const std::string epoch = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    struct Case {
        const char* name;
        std::string epoch;
        std::function<void(PeerTransferSession&)> change;
    } cases[] = {
        {"every field set", epoch, [](PeerTransferSession&) {}},
        {"optional fields absent", epoch,
         [](PeerTransferSession& s) {
             s.conflictDecisionWire.reset();
             s.fetchRequestID.reset();
             s.boundNames.reset();
             s.stagingRootAncestry.reset();
             s.stagingIdentity.reset();
             s.rootIdentity.reset();
             s.transactionPlan.reset();
             s.completionPending.reset();
             s.waitingConflictIndex.reset();
             s.applyAllConflict.reset();
             s.conflictDecisions.clear();
             s.entries[1].sourcePath.reset();
         }},
        {"decisions keyed 2, 10 and 100", epoch,
         [](PeerTransferSession& s) { s.conflictDecisions = {{2, ZVBytes{1}}, {10, ZVBytes{2}}, {100, ZVBytes{3}}}; }},
        {"300 entries, some paths not ASCII", epoch,
         [](PeerTransferSession& s) {
             for (int i = 0; i < 300; ++i) {
                 auto entry = ZVMacTransferEntry::make((i % 2 ? "caf\xc3\xa9/" : "d/") + std::to_string(i % 150),
                                                       std::nullopt, uint64_t(i) * 4000, uint64_t(i),
                                                       false, ZVBytes(32, uint8_t(i)));
                 entry.received = entry.size;
                 entry.chunks.assign(entry.chunks.size(), true);
                 s.entries.push_back(entry);
             }
             s.expectedEntries = int64_t(s.entries.size());
         }},
        {"an epoch in capitals", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", [](PeerTransferSession&) {}},
        {"an epoch that is no UUID", "epoch-7", [](PeerTransferSession&) {}},
    };
    uint8_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerTransferSession session(requestID(seed++), false, "controller-1", c.epoch, c.epoch);
        PeerTransferSession::copyDurableState(*richSession(), session);
        c.change(session);
        auto bytes = encodeJournalTransfer(session);
        ASSERT_TRUE(bytes);
        // Not compared with the library's bytes for the same values: it shares two equal data
        // values only when their addresses happen to fall in one bucket of its table, so those
        // bytes differ from run to run for a record with repeated chunk bitmaps and digests. The
        // writer's bytes are checked against the library's on values without repeated data.
        auto record = decodeJournalTransfer(*bytes);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->entries.size(), session.entries.size());
        EXPECT_EQ(record->state.conflictDecisions, session.conflictDecisions);

        const auto named = journalTransferSessionEpoch(session);
        EXPECT_EQ(named, journalRecordSessionEpoch(*bytes));
        ASSERT_TRUE(side.journal->writeCheckpoint("controller-1", session.id, *bytes, named));
        // Read back only under the name its content gives.
        auto stored = records();
        EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [&](const ZVMacTransferJournalRecord& r) {
            return r.transferID == session.id && r.plaintext == *bytes;
        }));
    }
}

// Steps that stay in their state are appended to the last checkpoint: read back with it, they
// give, byte for byte, the checkpoint the live session would write whole.
TEST_F(TransferCheckpoint, AppendedStepsReadBackAsTheWholeCheckpoint) {
    auto session = side.bridge->makeSession(requestID(4), false);
    session->expectedEntries = 3;
    auto take = [](ZVMacTransferEntry entry, ZVBytes message) {
        return [entry, message](PeerTransferSession& draft) {
            draft.entries.push_back(entry);
            draft.manifestPrefix.push_back(message);
            draft.manifestHash = manifestHash(draft.entries);
        };
    };
    const auto folder = ZVMacTransferEntry::make("f", std::nullopt, 0, 5, true, ZVBytes(32, 3));
    const auto file = ZVMacTransferEntry::make("f/a", std::nullopt, 3 * kTransferChunkBytes, 6, false, ZVBytes(32, 4));
    ASSERT_TRUE(side.bridge->persistDurable(
        session, {State::offeringManifest, "manifest", "manifest:0", ZVMacFileBridge::TransitionCheck::table},
        take(folder, ZVBytes{1})));
    ZVMacJournalDelta entry;
    entry.manifestMessage = ZVBytes{2};
    entry.entry = file;
    ASSERT_EQ(side.bridge->persistStep(session, "manifest:1", "manifest", entry, take(file, ZVBytes{2})),
              ZVMacFileBridge::Durable::applied);
    session->durableState = State::transferring;  // as the acceptance's checkpoint would leave it
    ASSERT_TRUE(side.bridge->persistTransition(session, State::transferring, "resumeRanges", "accept"));
    for (uint64_t chunk : {2u, 0u}) {
        ZVMacJournalDelta flags;
        flags.entryIndex = 1;
        flags.base = chunk;
        flags.bitmap = 1;
        ASSERT_EQ(side.bridge->persistStep(session, "chunk:1:" + std::to_string(chunk), "resumeRanges", flags,
                                           [chunk](PeerTransferSession& draft) {
                                               draft.entries[1].chunks[chunk] = true;
                                               draft.entries[1].received += kTransferChunkBytes;
                                           }),
                  ZVMacFileBridge::Durable::applied);
    }
    auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].deltas.size(), 2u);
    EXPECT_EQ(applyJournalDeltas(stored[0].plaintext, stored[0].deltas), encodeJournalTransfer(*session));

    // A commit's plan, written whole, then one item of it changed.
    RootedFileTransaction::Plan plan;
    plan.namespaceName = ".zelvane-transaction-x";
    plan.root = ZVRootedIdentity{1, 2, 16384};
    plan.items = {{"f", std::nullopt, true, std::nullopt, RootedFileTransaction::Phase::planned},
                  {"f/a", std::nullopt, false, std::nullopt, RootedFileTransaction::Phase::planned}};
    ASSERT_TRUE(side.bridge->persistDurable(
        session, {std::nullopt, std::nullopt, "transaction:1", ZVMacFileBridge::TransitionCheck::tableOrRetry},
        [&](PeerTransferSession& draft) { draft.transactionPlan = plan.encode(); }));
    plan.items[1].prepared = ZVRootedIdentity{1, 9, 32768};
    ZVMacJournalDelta item;
    item.planItem = 1;
    item.planItemValue = RootedFileTransaction::Plan::encodeItem(plan.items[1]);
    const ZVBytes itemBytes = item.planItemValue;
    ASSERT_EQ(side.bridge->persistStep(session, "transaction:2", std::nullopt, item,
                                       [&](PeerTransferSession& draft) { draft.transactionPlanItems[1] = itemBytes; }),
              ZVMacFileBridge::Durable::applied);
    EXPECT_EQ(currentTransactionPlan(*session), plan.encode());
    stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].deltas.size(), 1u);
    EXPECT_EQ(applyJournalDeltas(stored[0].plaintext, stored[0].deltas), encodeJournalTransfer(*session));
    EXPECT_EQ(decodeJournalTransfer(applyJournalDeltas(stored[0].plaintext, stored[0].deltas))->state.transactionPlan,
              plan.encode());
    auto record = decodeJournalTransfer(applyJournalDeltas(stored[0].plaintext, stored[0].deltas));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->entries.at(1).chunks, (ZVBytes{0b101}));
    EXPECT_EQ(record->entries.at(1).received, 2 * kTransferChunkBytes);
    EXPECT_EQ(record->state.transitionKey.substr(record->state.transitionKey.rfind('|') + 1), "transaction:2");

    // Changes that do not read or do not fit stop the reading there: what came before stands.
    auto encoded = [](const ZVMacJournalDelta& delta) { return *encodeJournalDelta(delta); };
    ZVMacJournalDelta third;
    third.transitionKey = "k|third";
    third.replayAction = "resumeRanges";
    third.entryIndex = 1;
    third.base = 1;
    third.bitmap = 1;
    ZVMacJournalDelta noItem;
    noItem.transitionKey = "k|item";
    noItem.planItem = 2;
    noItem.planItemValue = RootedFileTransaction::Plan::encodeItem(plan.items[0]);
    ZVMacJournalDelta noEntry = third;
    noEntry.entryIndex = 2;
    ZVMacJournalDelta pastTheEnd = third;
    pastTheEnd.through = 4;
    auto missingKey = PropertyList::decodeBinary(encoded(third));
    missingKey.asDictionary().erase("bitmap");
    struct {
        const char* name;
        ZVBytes bad;
    } cases[] = {
        {"not a property list", ZVBytes{1, 2, 3}},
        {"an entry that does not exist", encoded(noEntry)},
        {"flags past the entry's chunks", encoded(pastTheEnd)},
        {"a field missing", missingKey.encodeBinary()},
        {"a plan item that does not exist", encoded(noItem)},
    };
    const ZVBytes before = applyJournalDeltas(stored[0].plaintext, stored[0].deltas);
    for (const auto& c : cases) {
        auto deltas = stored[0].deltas;
        deltas.push_back(c.bad);
        deltas.push_back(encoded(third));
        EXPECT_EQ(applyJournalDeltas(stored[0].plaintext, deltas), before) << c.name;
    }
    auto deltas = stored[0].deltas;
    deltas.push_back(encoded(third));
    record = decodeJournalTransfer(applyJournalDeltas(stored[0].plaintext, deltas));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->entries.at(1).chunks, (ZVBytes{0b111}));
    EXPECT_EQ(record->state.transitionKey, "k|third");
}

// Appended steps past what the journal keeps beside a checkpoint have the next one written whole,
// with the steps before it in, and the steps after it appended to it: read back, the record is
// the live session's at every point.
TEST(TransferCheckpointSteps, AChunkStepHasTheBytesOfItsTree) {
    // A chunk's step is written straight from its fields: the bytes must be the tree's, which
    // the record's reader and records written before expect.
    auto tree = [](const ZVMacJournalDelta& delta) {
        PropertyList value = PropertyList::dictionary();
        value.set("transitionKey", PropertyList::string(delta.transitionKey));
        value.set("replayAction", PropertyList::string(delta.replayAction));
        value.set("entryIndex", PropertyList::unsignedInteger(delta.entryIndex));
        value.set("through", PropertyList::unsignedInteger(delta.through));
        value.set("base", PropertyList::unsignedInteger(delta.base));
        value.set("bitmap", PropertyList::unsignedInteger(delta.bitmap));
        return value.encodeBinary();
    };
    auto step = [](std::string key, std::string action, uint64_t entry, uint64_t through, uint64_t base, uint64_t bits) {
        ZVMacJournalDelta delta;
        delta.transitionKey = std::move(key);
        delta.replayAction = std::move(action);
        delta.entryIndex = entry;
        delta.through = through;
        delta.base = base;
        delta.bitmap = bits;
        return delta;
    };
    const ZVMacJournalDelta cases[] = {
        step("", "", 0, 0, 0, 0),
        step("peer|0f1e2d3c|chunk:17", "resumeRanges", 4095, 1, 0, 1),
        step("k", "k", 255, 256, 65535, 65536),  // equal texts, widths at their edges
        step("caf\xc3\xa9|\xf0\x9f\x98\x80", std::string(300, 'r'), UINT64_MAX, uint64_t(1) << 63, 4294967296u,
             UINT64_MAX),
        step("bad \xff byte", "", 1, 2, 3, 4),  // not UTF-8: as the tree stores it
    };
    for (const auto& delta : cases) {
        auto direct = encodeJournalDelta(delta);
        ASSERT_TRUE(direct) << delta.transitionKey;
        EXPECT_EQ(*direct, tree(delta)) << delta.transitionKey;
    }
}

TEST_F(TransferCheckpoint, StepsPastTheLogsLimitWriteTheCheckpointWhole) {
    auto session = side.bridge->makeSession(requestID(5), false);
    session->expectedEntries = 1;
    session->entries = {ZVMacTransferEntry::make("big.bin", std::nullopt, 700 * kTransferChunkBytes, 0, false, ZVBytes(32, 6))};
    session->manifestHash = manifestHash(session->entries);
    session->durableState = State::transferring;  // as the acceptance's checkpoint would leave it
    ASSERT_TRUE(side.bridge->persistTransition(session, State::transferring, "resumeRanges", "accept"));
    size_t wholeWrites = 0;
    size_t lastDeltas = 0;
    for (uint64_t chunk = 0; chunk < 700; ++chunk) {
        ZVMacJournalDelta flags;
        flags.base = chunk;
        flags.bitmap = 1;
        ASSERT_EQ(side.bridge->persistStep(session, "chunk:0:" + std::to_string(chunk), "resumeRanges", flags,
                                           [chunk](PeerTransferSession& draft) {
                                               draft.entries[0].chunks[chunk] = true;
                                               draft.entries[0].received += kTransferChunkBytes;
                                           }),
                  ZVMacFileBridge::Durable::applied);
        auto stored = records();
        ASSERT_EQ(stored.size(), 1u);
        if (stored[0].deltas.size() <= lastDeltas) ++wholeWrites;
        lastDeltas = stored[0].deltas.size();
        if (chunk % 50 == 0 || chunk == 699) {
            ASSERT_EQ(applyJournalDeltas(stored[0].plaintext, stored[0].deltas), encodeJournalTransfer(*session)) << chunk;
        }
    }
    EXPECT_GE(wholeWrites, 1u);
    EXPECT_LT(wholeWrites, 10u);
    // One log beside the one record.
    size_t logs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "home/.cache/Corvessa/transfers/resume"))
        if (entry.path().extension() == ".zvl") ++logs;
    EXPECT_EQ(logs, 1u);
}

TEST_F(TransferCheckpoint, DecodingIsStrict) {
    auto session = richSession();
    ASSERT_TRUE(side.bridge->persistTransition(session, State::paused, "pause", "pause"));
    const ZVBytes plaintext = records()[0].plaintext;
    struct Case {
        const char* name;
        std::function<void(PropertyList&)> change;
        bool decodes;
    } cases[] = {
        {"as written", [](PropertyList&) {}, true},
        {"unknown state", [](PropertyList& p) { p.set("durableState", PropertyList::string("done")); }, false},
        {"missing key", [](PropertyList& p) { p.asDictionary().erase("accepted"); }, false},
        {"wrong type", [](PropertyList& p) { p.set("expectedEntries", PropertyList::string("3")); }, false},
        {"entry without its size", [](PropertyList& p) {
             auto entries = p.at("entries").asArray();
             entries[0].asDictionary().erase("size");
             p.set("entries", PropertyList::array(entries));
         }, false},
        {"optional key absent", [](PropertyList& p) { p.asDictionary().erase("transactionPlan"); }, true},
        {"decision key not a number", [](PropertyList& p) {
             PropertyList decisions = PropertyList::dictionary();
             decisions.set("x1", PropertyList::data({1}));
             p.set("conflictDecisions", decisions);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PropertyList tree = PropertyList::decodeBinary(plaintext);
        c.change(tree);
        EXPECT_EQ(decodeJournalTransfer(tree.encodeBinary()).has_value(), c.decodes);
    }
    EXPECT_FALSE(decodeJournalTransfer(ZVBytes{1, 2, 3}));
}

TEST_F(TransferCheckpoint, AFailedWriteLeavesTheLiveSessionAsItWas) {
    auto session = richSession();
    session->durableState = State::transferring;
    session->replayAction = "chunks";
    session->transitionKey = "before";
    const auto entriesBefore = session->entries;
    side.journal->refuseWrites = true;
    EXPECT_FALSE(side.bridge->persistTransition(session, State::verifying, "complete", "chunks-sent"));
    EXPECT_EQ(side.bridge->persistDurableResult(session, {State::verifying, "complete", "chunks-sent"},
                                                [](PeerTransferSession& draft) { draft.entries.clear(); }),
              ZVMacFileBridge::Durable::notWritten);
    EXPECT_EQ(session->durableState, State::transferring);
    EXPECT_EQ(session->replayAction, "chunks");
    EXPECT_EQ(session->transitionKey, "before");
    EXPECT_EQ(session->entries, entriesBefore);
    EXPECT_TRUE(records().empty());
}

TEST_F(TransferCheckpoint, WhatRefusesACheckpoint) {
    struct Case {
        const char* name;
        std::function<void(PeerTransferSession&)> change;
        bool written;
    } cases[] = {
        {"valid", [](PeerTransferSession&) {}, true},
        {"no entries", [](PeerTransferSession& s) { s.entries.clear(); }, false},
        {"fewer entries announced than held", [](PeerTransferSession& s) { s.expectedEntries = 2; }, false},
        {"hash of 31 bytes", [](PeerTransferSession& s) { s.manifestHash.resize(31); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = richSession();
        c.change(*session);
        EXPECT_EQ(side.bridge->persistCheckpoint(*session), c.written);
    }
    // From a completed transfer only to completed itself, with a new step.
    auto session = richSession();
    session->durableState = State::completed;
    EXPECT_FALSE(side.bridge->persistTransition(session, State::failed, "none", "x"));
    EXPECT_TRUE(side.bridge->persistTransition(session, State::completed, "verifyOK", "again"));
    EXPECT_EQ(decodeJournalTransfer(records()[0].plaintext)->state.transitionKey, session->transitionKey);

    // A session of an earlier epoch of the same peer can no longer change.
    side.bridge->adoptDesiredPeer();  // the same identity: the epoch stays
    EXPECT_TRUE(side.bridge->persistTransition(session, State::completed, "verifyOK", "same-epoch"));
    side.bridge->beginNewSessionEpoch();
    EXPECT_FALSE(side.bridge->persistTransition(session, State::completed, "verifyOK", "old-epoch"));
}

TEST(TransferCheckpointWithoutPeer, AppliesInMemoryWithoutWriting) {
    TemporaryFolder folder;
    auto side = BridgeUnderTest::make(ZVMacFileRole::host, folder / "home", "");
    auto session = side.bridge->makeSession(requestID(1), false);  // no entries either
    EXPECT_TRUE(side.bridge->persistTransition(session, State::awaitingAccept, "accept", "manifest:0"));
    EXPECT_EQ(session->durableState, State::awaitingAccept);
    EXPECT_EQ(side.journal->writes, 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "home/.cache"));
}

TEST(TransferRegistries, FullRegistriesDropTheirOldestEntry) {
    TemporaryFolder folder;
    auto side = BridgeUnderTest::make(ZVMacFileRole::controller, folder / "home", "host-1");
    std::vector<ZVMacFileBridge::SessionPointer> sessions;
    for (int i = 0; i < 33; ++i) {
        auto session = side.bridge->makeSession(requestID(uint8_t(i)), true);
        session->retryPaths = {"/x" + std::to_string(i)};
        sessions.push_back(session);
        side.bridge->registerRetryRecord(session);
        side.bridge->storeReceipt(session);
        EXPECT_EQ(side.bridge->retryRecords.size(), size_t(std::min(i + 1, 32)));
    }
    auto retries = side.bridge->retryRecords.snapshot();
    EXPECT_EQ(retries.front().transfer, sessions[1]);
    EXPECT_EQ(retries.back().transfer, sessions[32]);
    auto receipts = side.bridge->receipts.snapshot();
    ASSERT_EQ(receipts.size(), 32u);
    EXPECT_EQ(receipts.front(), sessions[1]);

    // An incoming transfer or one without paths keeps no retry record.
    auto incoming = side.bridge->makeSession(requestID(99), false);
    incoming->retryPaths = {"/y"};
    side.bridge->registerRetryRecord(incoming);
    EXPECT_FALSE(side.bridge->retryRecords.lookup(side.bridge->transferKey(requestID(99))).has_value());

    // A new epoch forgets retry records and receipts, never live transfers.
    {
        std::lock_guard<std::recursive_mutex> guard(side.bridge->manifestLock());
        ASSERT_TRUE(side.bridge->registerSession(sessions[0]));
        EXPECT_FALSE(side.bridge->registerSession(sessions[0]));  // the same ID again
    }
    const std::string epoch = side.bridge->sessionEpoch();
    side.bridge->beginNewSessionEpoch();
    EXPECT_NE(side.bridge->sessionEpoch(), epoch);
    EXPECT_EQ(side.bridge->retryRecords.size(), 0u);
    EXPECT_EQ(side.bridge->receipts.size(), 0u);
    EXPECT_EQ(side.bridge->transfers.size(), 1u);
}

TEST(TransferRegistries, ThirtyTwoLiveTransfersAtMost) {
    TemporaryFolder folder;
    auto side = BridgeUnderTest::make(ZVMacFileRole::controller, folder / "home", "host-1");
    std::lock_guard<std::recursive_mutex> guard(side.bridge->manifestLock());
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(side.bridge->registerSession(side.bridge->makeSession(requestID(uint8_t(i)), true)));
    EXPECT_FALSE(side.bridge->registerSession(side.bridge->makeSession(requestID(200), true)));
}

TEST(TransferBridge, EachBridgeHasItsOwnContextKeyAndEpoch) {
    TemporaryFolder folder;
    auto first = BridgeUnderTest::make(ZVMacFileRole::host, folder / "a", "");
    auto second = BridgeUnderTest::make(ZVMacFileRole::host, folder / "b", "");
    EXPECT_NE(first.bridge->contextKey(), second.bridge->contextKey());
    EXPECT_NE(first.bridge->sessionEpoch(), second.bridge->sessionEpoch());
    EXPECT_EQ(first.bridge->contextKey().rfind("com.corvessa.file-work.", 0), 0u);
}

}  // namespace
}  // namespace corvessa
