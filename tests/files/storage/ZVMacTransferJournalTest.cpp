#include "files/storage/ZVMacTransferJournal.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/FakeClock.h"
#include "StorageTestSupport.h"
#include "common/Hex.h"
#include "common/LittleEndian.h"
#include "platform/Crypto.h"
#include "platform/PropertyList.h"
#include "files/storage/ZVStorageError.h"
#include "platform/Uuid.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using platform::PropertyList;
using testing::bytesOf;
using testing::identityOf;
using testing::permissionsOf;
using testing::readFile;
using testing::TemporaryFolder;
using testing::treeOf;
using testing::writeFile;

const std::string kScope = "peer-7F2A";
const ZVBytes kTransfer = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const ZVBytes kOtherTransfer(16, 0x5A);
const std::string kEpoch = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr uint64_t kNow = 1700000000;

ZVBytes opaque(const std::string& text) { return bytesOf(text); }

// A checkpoint of the bridge's form, with the fields the journal reads.
PropertyList checkpoint(const std::string& state = "transferring", bool outgoing = true, bool move = false) {
    PropertyList value = PropertyList::dictionary();
    value.set("version", PropertyList::integer(2));
    value.set("peerIdentity", PropertyList::string(kScope));
    value.set("sessionEpoch", PropertyList::string(kEpoch));
    value.set("id", PropertyList::data(kTransfer));
    value.set("outgoing", PropertyList::boolean(outgoing));
    value.set("moveSource", PropertyList::boolean(move));
    value.set("durableState", PropertyList::string(state));
    value.set("replayAction", PropertyList::string("send"));
    value.set("transitionKey", PropertyList::string("k"));
    value.set("cleanupOwnership", PropertyList::string("journal,staging"));
    value.set("retryPaths", PropertyList::array());
    value.set("sourceRoots", PropertyList::array({PropertyList::string("/home/ann/a.txt")}));
    value.set("manifestHash", PropertyList::data(ZVBytes(32, 1)));
    value.set("reason", PropertyList::unsignedInteger(0));
    return value;
}

class ZVMacTransferJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        fs::create_directories(temp_ / "real/home");
        fs::create_symlink(temp_ / "real", temp_ / "linked");
        // A link above home: resolved once, so it does not make every rooted open fail.
        ::setenv("HOME", (temp_ / "linked/home").c_str(), 1);
        home_ = temp_ / "real/home";
        auto defaults = makeTransferJournal();
        journal_ = ZVMacTransferJournal::create(defaults->rootPath(), defaults->keyPath(), clock_.fn());
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    fs::path folder() const { return home_ / ".cache/Corvessa/transfers/resume"; }
    fs::path keyFile() const { return home_ / ".local/share/corvessa/transfer-journal.key"; }
    std::string nameFor(const ZVBytes& id, bool withEpoch = false) const {
        std::string tag = journalScopeTag(kScope);
        std::string epoch = kEpoch;
        std::transform(epoch.begin(), epoch.end(), epoch.begin(), ::tolower);
        return tag + (withEpoch ? "-" + epoch : "") + "-" + hexStringFromData(id) + ".zvr";
    }
    std::vector<std::string> recordFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : treeOf(folder()))
            if (entry.size() > 4 && entry.substr(entry.size() - 4) == ".zvr") names.push_back(entry);
        return names;
    }

    TemporaryFolder temp_;
    fs::path home_;
    corvessa::testing::FakeClock clock_{kNow};
    std::shared_ptr<ZVMacTransferJournal> journal_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ZVMacTransferJournalTest, RecordsAreSealedFilesUnderNamesBoundToTheirContent) {
    EXPECT_EQ(journal_->rootPath(), folder().string());
    EXPECT_EQ(journal_->keyPath(), keyFile().string());
    EXPECT_FALSE(fs::exists(home_ / ".cache"));  // building touched nothing

    const std::string secret = "plaintext that must never be stored in clear";
    ASSERT_TRUE(journal_->writeRecord(kScope, kTransfer, opaque(secret)));
    ZVBytes withEpoch = checkpoint().encodeBinary();
    ASSERT_TRUE(journal_->writeRecord(kScope, kTransfer, withEpoch));

    EXPECT_EQ(recordFiles(), (std::vector<std::string>{nameFor(kTransfer, true), nameFor(kTransfer)}));
    EXPECT_EQ(nameFor(kTransfer).size(), 69u);
    EXPECT_EQ(nameFor(kTransfer, true).size(), 106u);
    EXPECT_EQ(permissionsOf(folder()), 0700u);
    EXPECT_EQ(permissionsOf(keyFile().parent_path()), 0700u);
    EXPECT_EQ(permissionsOf(keyFile()), 0600u);
    EXPECT_EQ(permissionsOf(folder() / nameFor(kTransfer)), 0600u);

    // Open the record with the platform cipher: the scope and the header are the associated data.
    ZVBytes key = bytesOf(readFile(keyFile()));
    ASSERT_EQ(key.size(), 32u);
    ZVBytes file = bytesOf(readFile(folder() / nameFor(kTransfer)));
    ASSERT_EQ(file.size(), 30 + 12 + secret.size() + 16);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "ZVMJ");
    EXPECT_EQ(readLittleEndianUInt16(4, file), 1);
    EXPECT_EQ(readLittleEndianUInt64(6, file), kNow);
    EXPECT_EQ(ZVBytes(file.begin() + 14, file.begin() + 30), kTransfer);
    EXPECT_EQ(std::search(file.begin(), file.end(), secret.begin(), secret.end()), file.end());
    ZVBytes additional = bytesOf(kScope);
    additional.insert(additional.end(), file.begin(), file.begin() + 30);
    ZVByteView all(file);
    ZVBytes opened(secret.size());
    ASSERT_TRUE(platform::aesGcmOpen(key, all.subspan(30, 12), additional, all.subspan(42, secret.size()),
                                     all.subspan(file.size() - 16), opened.data()));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), secret);
    additional[0] ^= 1;  // another scope
    EXPECT_FALSE(platform::aesGcmOpen(key, all.subspan(30, 12), additional, all.subspan(42, secret.size()),
                                      all.subspan(file.size() - 16), opened.data()));

    // A second write of the same name replaces the first; no temporary file stays.
    ASSERT_TRUE(journal_->writeRecord(kScope, kTransfer, opaque("second")));
    EXPECT_EQ(recordFiles().size(), 2u);
    for (const auto& entry : treeOf(folder())) EXPECT_NE(entry.substr(entry.size() - 4), ".tmp") << entry;
    EXPECT_EQ(journal_->listRecords(kScope),
              (std::vector<ZVMacTransferJournalRecord>{{kTransfer, withEpoch, {}}, {kTransfer, opaque("second"), {}}}));
    EXPECT_TRUE(journal_->listRecords("another peer").empty());
}

// A writer told that its record is in place lets the next one write while its own name is
// flushed: the next record can be placed from inside the call (the journal is not held), and the
// later record is the one that stays.
TEST_F(ZVMacTransferJournalTest, AWriterToldItsRecordIsPlacedLetsTheNextOneWrite) {
    bool toldOnce = false, nextWritten = false;
    ASSERT_TRUE(journal_->writeCheckpoint(kScope, kTransfer, opaque("first"), std::nullopt, [&] {
        EXPECT_FALSE(toldOnce);
        toldOnce = true;
        EXPECT_EQ(journal_->listRecords(kScope), (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("first"), {}}}));
        auto next = std::async(std::launch::async, [&] {
            return journal_->writeCheckpoint(kScope, kTransfer, opaque("second"), std::nullopt);
        });
        ASSERT_EQ(next.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the journal stayed held";
        nextWritten = next.get();
    }));
    EXPECT_TRUE(toldOnce);
    EXPECT_TRUE(nextWritten);
    EXPECT_EQ(journal_->listRecords(kScope), (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("second"), {}}}));
    for (const auto& entry : treeOf(folder())) EXPECT_NE(entry.substr(entry.size() - 4), ".tmp") << entry;

    // A write that fails before its record is in place tells nothing.
    toldOnce = false;
    EXPECT_FALSE(journal_->writeCheckpoint("", kTransfer, opaque("x"), std::nullopt, [&] { toldOnce = true; }));
    EXPECT_FALSE(toldOnce);
}

std::vector<std::string> progressLogFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : treeOf(folder))
        if (entry.size() > 4 && entry.substr(entry.size() - 4) == ".zvl") names.push_back(entry);
    return names;
}

TEST_F(ZVMacTransferJournalTest, ChangesAppendedToACheckpointReadBackWithItUntilTheNextOneIsWritten) {
    using Result = ZVMacTransferJournalAccess::DeltaResult;
    // Nothing to append to before this journal wrote the checkpoint, nor to a plain record.
    EXPECT_EQ(journal_->appendCheckpointDelta(kScope, kTransfer, opaque("d0"), std::nullopt), Result::needsCheckpoint);
    ASSERT_TRUE(journal_->writeRecord(kScope, kTransfer, opaque("plain")));
    EXPECT_EQ(journal_->appendCheckpointDelta(kScope, kTransfer, opaque("d0"), std::nullopt), Result::needsCheckpoint);
    EXPECT_TRUE(progressLogFiles(folder()).empty());

    ASSERT_TRUE(journal_->writeCheckpoint(kScope, kTransfer, opaque("base"), std::nullopt));
    bool placed = false;
    EXPECT_EQ(journal_->appendCheckpointDelta(kScope, kTransfer, opaque("d0"), std::nullopt, [&] { placed = true; }),
              Result::appended);
    EXPECT_TRUE(placed);
    EXPECT_EQ(journal_->appendCheckpointDelta(kScope, kTransfer, opaque("d1"), std::nullopt), Result::appended);
    EXPECT_EQ(journal_->listRecords(kScope),
              (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("base"), {opaque("d0"), opaque("d1")}}}));
    const auto logs = progressLogFiles(folder());
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = logs.front();
    // Sealed like the record: its text is not there in clear.
    EXPECT_EQ(readFile(folder() / log).find("d1"), std::string::npos);
    EXPECT_EQ(permissionsOf(folder() / log), 0600);

    // A crash in the middle of a change: what stands before it reads; so does a log cut inside
    // its length field.
    const std::string whole = readFile(folder() / log);
    for (size_t keep : {whole.size() - 1, whole.size() - 20, size_t(4 + 28 + 2 + 1)}) {
        writeFile(folder() / log, whole.substr(0, keep));
        ::chmod((folder() / log).c_str(), 0600);
        EXPECT_EQ(journal_->listRecords(kScope),
                  (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("base"), {opaque("d0")}}}))
            << keep;
    }
    // Changes never move from one place in the log to another, nor from one record to the next.
    const size_t frame = 4 + 28 + 2;
    writeFile(folder() / log, whole.substr(frame, frame) + whole.substr(0, frame));
    ::chmod((folder() / log).c_str(), 0600);
    EXPECT_EQ(journal_->listRecords(kScope), (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("base"), {}}}));
    writeFile(folder() / log, whole);
    ::chmod((folder() / log).c_str(), 0600);

    // A new checkpoint folds the changes in: a new log starts and the old one goes.
    ASSERT_TRUE(journal_->writeCheckpoint(kScope, kTransfer, opaque("base2"), std::nullopt));
    EXPECT_FALSE(fs::exists(folder() / log));
    EXPECT_EQ(progressLogFiles(folder()).size(), 1u);
    EXPECT_EQ(journal_->listRecords(kScope), (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("base2"), {}}}));
    EXPECT_EQ(journal_->appendCheckpointDelta(kScope, kTransfer, opaque("e0"), std::nullopt), Result::appended);
    // A log an earlier record left (a crash before it was removed) is not read, and goes.
    writeFile(folder() / log, whole);
    ::chmod((folder() / log).c_str(), 0600);
    EXPECT_EQ(journal_->listRecords(kScope),
              (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("base2"), {opaque("e0")}}}));
    EXPECT_FALSE(fs::exists(folder() / log));

    // Past the log's limit (64 KiB for a small record) the checkpoint is asked for whole.
    const ZVBytes large(16 << 10, 0x41);
    int appended = 0;
    while (journal_->appendCheckpointDelta(kScope, kTransfer, large, std::nullopt) == Result::appended) ++appended;
    EXPECT_EQ(appended, 3);
    EXPECT_EQ(journal_->appendCheckpointDelta(kScope, kTransfer, large, std::nullopt), Result::needsCheckpoint);

    // A journal of another process (a restart) has nothing to append to.
    auto restarted = ZVMacTransferJournal::create(journal_->rootPath(), journal_->keyPath(), clock_.fn());
    EXPECT_EQ(restarted->appendCheckpointDelta(kScope, kTransfer, opaque("f0"), std::nullopt), Result::needsCheckpoint);
    EXPECT_EQ(restarted->listRecords(kScope).at(0).deltas.size(), 4u);

    // Removing the record removes its log.
    ASSERT_TRUE(journal_->removeRecord(kScope, kTransfer));
    EXPECT_TRUE(progressLogFiles(folder()).empty());
    EXPECT_EQ(journal_->appendCheckpointDelta(kScope, kTransfer, opaque("g0"), std::nullopt), Result::needsCheckpoint);
}

// How many of this process's descriptors name a file of the folder.
size_t descriptorsInto(const fs::path& folder) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.parent_path() == folder) ++count;
    }
    return count;
}

TEST_F(ZVMacTransferJournalTest, AFinalCheckpointKeepsNoProgressLogOpen) {
    using Result = ZVMacTransferJournalAccess::DeltaResult;
    ASSERT_TRUE(journal_->writeCheckpoint(kScope, kTransfer, opaque("base"), std::nullopt));
    ASSERT_EQ(journal_->appendCheckpointDelta(kScope, kTransfer, opaque("d0"), std::nullopt), Result::appended);
    ASSERT_EQ(progressLogFiles(folder()).size(), 1u);
    EXPECT_EQ(descriptorsInto(folder()), 1u);

    // The ended transfer's record folds the changes in; its old log goes and none is open (the
    // record it replaced is let go on the journal's release thread).
    ASSERT_TRUE(journal_->writeFinalCheckpoint(kScope, kTransfer, opaque("ended"), std::nullopt));
    EXPECT_TRUE(progressLogFiles(folder()).empty());
    EXPECT_TRUE(testing::eventually([&] { return descriptorsInto(folder()) == 0; }));
    EXPECT_EQ(journal_->listRecords(kScope), (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("ended"), {}}}));
    // A change all the same asks for the record whole.
    EXPECT_EQ(journal_->appendCheckpointDelta(kScope, kTransfer, opaque("e0"), std::nullopt), Result::needsCheckpoint);
    EXPECT_FALSE(journal_->writeFinalCheckpoint(kScope, kTransfer, opaque("x"), std::string("not-a-uuid")));
}

TEST_F(ZVMacTransferJournalTest, ChangesAppendedTogetherReadBackInOrderAndACrashKeepsAFirstPartOfThem) {
    using Result = ZVMacTransferJournalAccess::DeltaResult;
    const std::vector<ZVBytes> together = {opaque("b1"), opaque("b2"), opaque("b3")};
    EXPECT_EQ(journal_->appendCheckpointDeltas(kScope, kTransfer, together, std::nullopt), Result::needsCheckpoint);
    ASSERT_TRUE(journal_->writeCheckpoint(kScope, kTransfer, opaque("base"), std::nullopt));
    bool placed = false;
    EXPECT_EQ(journal_->appendCheckpointDelta(kScope, kTransfer, opaque("b0"), std::nullopt), Result::appended);
    EXPECT_EQ(journal_->appendCheckpointDeltas(kScope, kTransfer, together, std::nullopt, [&] { placed = true; }),
              Result::appended);
    EXPECT_TRUE(placed);
    EXPECT_EQ(journal_->appendCheckpointDelta(kScope, kTransfer, opaque("b4"), std::nullopt), Result::appended);
    const std::vector<ZVBytes> all = {opaque("b0"), opaque("b1"), opaque("b2"), opaque("b3"), opaque("b4")};
    EXPECT_EQ(journal_->listRecords(kScope), (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("base"), all}}));

    // Every frame is 4 + 28 + 2 bytes: a log cut anywhere keeps the changes before the cut.
    const auto logs = progressLogFiles(folder());
    ASSERT_EQ(logs.size(), 1u);
    const std::string whole = readFile(folder() / logs.front());
    const size_t frame = 4 + 28 + 2;
    ASSERT_EQ(whole.size(), 5 * frame);
    for (size_t keep : {2 * frame, 3 * frame + 5, 4 * frame - 1}) {
        writeFile(folder() / logs.front(), whole.substr(0, keep));
        ::chmod((folder() / logs.front()).c_str(), 0600);
        EXPECT_EQ(journal_->listRecords(kScope),
                  (std::vector<ZVMacTransferJournalRecord>{
                      {kTransfer, opaque("base"), std::vector<ZVBytes>(all.begin(), all.begin() + ptrdiff_t(keep / frame))}}))
            << keep;
    }

    // Past the log's limit, nothing of the batch is written.
    writeFile(folder() / logs.front(), whole);
    ::chmod((folder() / logs.front()).c_str(), 0600);
    const std::vector<ZVBytes> large(5, ZVBytes(16 << 10, 0x41));
    EXPECT_EQ(journal_->appendCheckpointDeltas(kScope, kTransfer, large, std::nullopt), Result::needsCheckpoint);
    EXPECT_EQ(readFile(folder() / logs.front()), whole);
}

// Changes appended without a flush stand in the log as the others do: read back in order among
// them, refused in the same cases, and made durable by the next flush of the log.
TEST_F(ZVMacTransferJournalTest, ChangesAppendedWithoutAFlushReadBackAmongTheOthers) {
    using Result = ZVMacTransferJournalAccess::DeltaResult;
    const std::vector<ZVBytes> unflushed = {opaque("u1"), opaque("u2")};
    EXPECT_EQ(journal_->appendCheckpointDeltasUnflushed(kScope, kTransfer, unflushed, std::nullopt),
              Result::needsCheckpoint);
    ASSERT_TRUE(journal_->writeCheckpoint(kScope, kTransfer, opaque("base"), std::nullopt));
    bool placed = false;
    EXPECT_EQ(journal_->appendCheckpointDeltasUnflushed(kScope, kTransfer, {opaque("u0")}, std::nullopt,
                                                        [&] { placed = true; }),
              Result::appended);
    EXPECT_TRUE(placed);
    EXPECT_EQ(journal_->appendCheckpointDeltasUnflushed(kScope, kTransfer, unflushed, std::nullopt), Result::appended);
    EXPECT_EQ(journal_->appendCheckpointDelta(kScope, kTransfer, opaque("f3"), std::nullopt), Result::appended);
    EXPECT_EQ(journal_->appendCheckpointDeltasUnflushed(kScope, kTransfer, {opaque("u4")}, std::nullopt),
              Result::appended);
    const std::vector<ZVBytes> all = {opaque("u0"), opaque("u1"), opaque("u2"), opaque("f3"), opaque("u4")};
    EXPECT_EQ(journal_->listRecords(kScope), (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("base"), all}}));
    auto restarted = ZVMacTransferJournal::create(journal_->rootPath(), journal_->keyPath(), clock_.fn());
    EXPECT_EQ(restarted->listRecords(kScope).at(0).deltas, all);

    // Past the log's limit nothing is written, as for changes flushed at once.
    const std::vector<ZVBytes> large(5, ZVBytes(16 << 10, 0x41));
    EXPECT_EQ(journal_->appendCheckpointDeltasUnflushed(kScope, kTransfer, large, std::nullopt), Result::needsCheckpoint);
    EXPECT_EQ(journal_->listRecords(kScope).at(0).deltas, all);
    // The record written whole starts a new log.
    ASSERT_TRUE(journal_->writeCheckpoint(kScope, kTransfer, opaque("base2"), std::nullopt));
    EXPECT_EQ(journal_->listRecords(kScope), (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("base2"), {}}}));
}

// The descriptors this process holds on removed files inside folder.
std::vector<std::string> removedFilesHeldIn(const fs::path& folder) {
    std::vector<std::string> held;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(folder.string() + "/", 0) == 0 && target.ends_with(" (deleted)")) held.push_back(target);
    }
    return held;
}

// The same once the holds let go off the writer's thread are gone, or what is still held after
// a generous wait.
std::vector<std::string> removedFilesStillHeldIn(const fs::path& folder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto held = removedFilesHeldIn(folder);
    while (!held.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        held = removedFilesHeldIn(folder);
    }
    return held;
}

// A record written over another keeps the one it replaced until the next writer had its turn
// (its space is released off that path), and lets it go once the write is done.
TEST_F(ZVMacTransferJournalTest, ARecordsPredecessorIsLetGoOnceTheNextWriterHadItsTurn) {
    ASSERT_TRUE(journal_->writeRecord(kScope, kTransfer, opaque("first")));
    const auto root = fs::canonical(folder());
    std::vector<std::string> heldWhilePlaced;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(journal_->writeCheckpoint(kScope, kTransfer, opaque("next"), std::nullopt,
                                              [&] { heldWhilePlaced = removedFilesHeldIn(root); }));
        EXPECT_EQ(heldWhilePlaced.size(), 1u) << "round " << round;
        EXPECT_EQ(removedFilesStillHeldIn(root), std::vector<std::string>{}) << "round " << round;
    }
    ASSERT_TRUE(journal_->writeRecord(kScope, kTransfer, opaque("last")));
    EXPECT_EQ(removedFilesStillHeldIn(root), std::vector<std::string>{});
    EXPECT_EQ(journal_->listRecords(kScope), (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("last"), {}}}));
}

TEST_F(ZVMacTransferJournalTest, ArgumentsOutsideTheLimitsWriteNothing) {
    struct Case {
        std::string scope;
        ZVBytes id;
        size_t plaintextBytes;
        bool accepted;
    } cases[] = {
        {std::string(256, 's'), kTransfer, 1, true},
        {"with\x7f" "delete", kTransfer, 1, true},
        {std::string(257, 's'), kTransfer, 1, false},
        {"", kTransfer, 1, false},
        {"tab\there", kTransfer, 1, false},
        {"line\nfeed", kTransfer, 1, false},
        {kScope, ZVBytes(15, 1), 1, false},
        {kScope, ZVBytes(17, 1), 1, false},
        {kScope, kTransfer, 0, false},
        {kScope, kTransfer, (64u << 20) + 1, false},
        {kScope, kTransfer, 64u << 20, true},
    };
    for (const auto& c : cases) {
        const bool existedBefore = fs::exists(folder());
        EXPECT_EQ(journal_->writeRecord(c.scope, c.id, ZVBytes(c.plaintextBytes, 'p')), c.accepted)
            << c.scope.size() << " " << c.id.size() << " " << c.plaintextBytes;
        if (!c.accepted) {
            EXPECT_EQ(fs::exists(folder()), existedBefore);
        }
    }
    auto big = journal_->listRecords(kScope);
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big.front().plaintext.size(), 64u << 20);
}

TEST_F(ZVMacTransferJournalTest, RecordsThatWereTamperedWithAreNotReadAndStay) {
    ASSERT_TRUE(journal_->writeRecord(kScope, kTransfer, opaque("genuine")));
    ASSERT_TRUE(journal_->writeRecord("other scope", kOtherTransfer, opaque("theirs")));
    const fs::path genuine = folder() / nameFor(kTransfer);
    const std::string bytes = readFile(genuine);

    struct Case {
        const char* what;
        std::string name;
        std::string content;
    } cases[] = {
        {"copied to another transfer's name", nameFor(kOtherTransfer), bytes},
        {"copied into another scope's name",
         journalScopeTag("other scope") + "-" + hexStringFromData(kTransfer) + ".zvr", bytes},
        {"forged ciphertext", nameFor(kOtherTransfer), [&] {
             std::string forged = readFile(folder() / (journalScopeTag("other scope") + "-" + hexStringFromData(kOtherTransfer) + ".zvr"));
             forged[45] ^= 1;
             return forged;
         }()},
        {"truncated", nameFor(kOtherTransfer), bytes.substr(0, 40)},
        {"header only", nameFor(kOtherTransfer), bytes.substr(0, 30)},
        {"oversized", nameFor(kOtherTransfer), bytes + std::string((64u << 20) + 64, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(folder() / c.name, c.content);
        ::chmod((folder() / c.name).c_str(), 0600);
        EXPECT_EQ(journal_->listRecords(kScope), (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("genuine"), {}}}));
        EXPECT_EQ(journal_->listRecords("other scope"),
                  (std::vector<ZVMacTransferJournalRecord>{{kOtherTransfer, opaque("theirs"), {}}}));
        EXPECT_TRUE(fs::exists(folder() / c.name));
        if (c.name == nameFor(kOtherTransfer)) {
            EXPECT_FALSE(journal_->removeRecord(kScope, kOtherTransfer));
        }
        EXPECT_TRUE(fs::exists(folder() / c.name));
        fs::remove(folder() / c.name);
    }
    // A record readable by others is not read either.
    ::chmod(genuine.c_str(), 0644);
    EXPECT_TRUE(journal_->listRecords(kScope).empty());
    EXPECT_TRUE(fs::exists(genuine));
}

TEST_F(ZVMacTransferJournalTest, ListingPurgesStaleRecordsButKeepsPlansAndFutureDates) {
    PropertyList withPlan = PropertyList::dictionary();
    withPlan.set("transactionPlan", PropertyList::data(bytesOf("plan")));
    PropertyList without = PropertyList::dictionary();
    without.set("state", PropertyList::string("done"));
    const ZVBytes idPlan(16, 1), idStale(16, 2), idEmpty(16, 3), idOpaque(16, 4), idFresh(16, 5), idFuture(16, 6);

    ASSERT_TRUE(journal_->writeRecord(kScope, idPlan, withPlan.encodeBinary()));
    ASSERT_TRUE(journal_->writeRecord(kScope, idStale, without.encodeBinary()));
    ASSERT_TRUE(journal_->writeRecord(kScope, idEmpty, PropertyList::dictionary().encodeBinary()));
    ASSERT_TRUE(journal_->writeRecord(kScope, idOpaque, opaque("no property list")));
    clock_.advance(1);
    ASSERT_TRUE(journal_->writeRecord(kScope, idFresh, without.encodeBinary()));
    clock_.set(kNow + 1000000);
    ASSERT_TRUE(journal_->writeRecord(kScope, idFuture, without.encodeBinary()));

    clock_.set(kNow + 604800);  // seven days after the first four: all kept; the last one lies ahead
    EXPECT_EQ(journal_->listRecords(kScope).size(), 6u);
    auto future = journal_->findRecord(kScope, idFuture, std::nullopt);
    ASSERT_TRUE(future);
    EXPECT_EQ(future->savedAt, kNow + 1000000);

    clock_.set(kNow + 604801);
    auto kept = journal_->listRecords(kScope);
    std::vector<ZVBytes> keptIDs;
    for (const auto& record : kept) keptIDs.push_back(record.transferID);
    EXPECT_EQ(keptIDs, (std::vector<ZVBytes>{idPlan, idFresh, idFuture}));
    // The stale ones went; the unparseable one was neither given nor removed.
    EXPECT_FALSE(fs::exists(folder() / nameFor(idStale)));
    EXPECT_FALSE(fs::exists(folder() / nameFor(idEmpty)));
    EXPECT_TRUE(fs::exists(folder() / nameFor(idOpaque)));
    EXPECT_TRUE(fs::exists(folder() / nameFor(idPlan)));
}

TEST_F(ZVMacTransferJournalTest, RemovalByTransferAndBySessionEpoch) {
    // No journal folder yet: nothing to remove.
    EXPECT_TRUE(journal_->removeRecord(kScope, kTransfer));
    EXPECT_TRUE(journal_->removeSessionRecord(kScope, kEpoch, kTransfer));
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(journal_->removeRecord("", kTransfer));
    EXPECT_FALSE(journal_->removeSessionRecord(kScope, "not-a-uuid", kTransfer));

    ASSERT_TRUE(journal_->writeRecord(kScope, kTransfer, opaque("without epoch")));
    ASSERT_TRUE(journal_->writeRecord(kScope, kTransfer, checkpoint().encodeBinary()));
    // Either record may hold a plan: the removal by transfer alone does not choose.
    EXPECT_FALSE(journal_->removeRecord(kScope, kTransfer));
    EXPECT_EQ(journal_->markClipboardCancelled(kScope, kTransfer), 2);
    EXPECT_EQ(recordFiles().size(), 2u);

    std::string lowerEpoch = kEpoch;
    std::transform(lowerEpoch.begin(), lowerEpoch.end(), lowerEpoch.begin(), ::tolower);
    EXPECT_TRUE(journal_->removeSessionRecord(kScope, lowerEpoch, kTransfer));
    EXPECT_EQ(recordFiles(), std::vector<std::string>{nameFor(kTransfer)});
    EXPECT_TRUE(journal_->removeRecord(kScope, kTransfer));
    EXPECT_TRUE(journal_->removeRecord(kScope, kTransfer));
    EXPECT_TRUE(recordFiles().empty());

    // What removals leave: only the retirement's sealed state; its namespace folder went once
    // it was empty.
    auto left = treeOf(folder());
    ASSERT_EQ(left.size(), 1u);
    const std::string path = folder().string();
    auto pathDigest = platform::sha256(bytesOf(path));
    EXPECT_EQ(left[0], "retirement-" + hexStringFromData(pathDigest) + ".zvret");

    // The state is a bare sealed box under the journal key; the fixed label (35 characters and
    // a zero byte) and the folder's path are its associated data.
    ASSERT_EQ(kJournalRetirementLabel.size(), 36u);
    EXPECT_EQ(kJournalRetirementLabel.back(), '\0');
    ZVBytes key = bytesOf(readFile(keyFile()));
    ZVBytes box = bytesOf(readFile(folder() / left[0]));
    ASSERT_GT(box.size(), 28u);
    ZVBytes additional = bytesOf(std::string(kJournalRetirementLabel) + path);
    ZVByteView all(box);
    ZVBytes state(box.size() - 28);
    ASSERT_TRUE(platform::aesGcmOpen(key, all.subspan(0, 12), additional, all.subspan(12, state.size()),
                                     all.subspan(box.size() - 16), state.data()));
    auto decoded = ZVRootedRetirement::State::decode(state);
    EXPECT_EQ(decoded.root.path, path);
    EXPECT_EQ(decoded.namespaceName.rfind(".zelvane-retired-", 0), 0u);
    EXPECT_FALSE(decoded.identity);  // given up
    EXPECT_TRUE(decoded.reservations.empty());
}

TEST_F(ZVMacTransferJournalTest, ClipboardCancellationRewritesTheCheckpoint) {
    EXPECT_EQ(journal_->markClipboardCancelled(kScope, kTransfer), 2);  // no journal folder
    ASSERT_TRUE(journal_->writeRecord(kScope, kOtherTransfer, opaque("unrelated")));
    EXPECT_EQ(journal_->markClipboardCancelled(kScope, kTransfer), 1);

    ASSERT_TRUE(journal_->writeRecord(kScope, kTransfer, checkpoint().encodeBinary()));
    EXPECT_EQ(journal_->markClipboardCancelled(kScope, kTransfer), 0);
    auto record = journal_->findRecord(kScope, kTransfer, kEpoch);
    ASSERT_TRUE(record);
    PropertyList rewritten = PropertyList::decodeBinary(record->record.plaintext);
    EXPECT_EQ(rewritten.at("durableState").asString(), "cancelled");
    EXPECT_EQ(rewritten.at("replayAction").asString(), "cancel");
    EXPECT_EQ(rewritten.at("cleanupOwnership").asString(), "journal,retry");
    EXPECT_EQ(rewritten.at("transitionKey").asString(),
              kScope + "|" + kEpoch + "|" + hexStringFromData(kTransfer) + "|clipboard-cancel");
    EXPECT_EQ(rewritten.at("retryPaths"), checkpoint().at("sourceRoots"));
    EXPECT_EQ(rewritten.at("reason").asUInt64(), 9u);
    EXPECT_EQ(rewritten.at("manifestHash"), checkpoint().at("manifestHash"));  // other fields kept

    // Already terminal: nothing is written.
    const std::string before = readFile(folder() / nameFor(kTransfer, true));
    EXPECT_EQ(journal_->markClipboardCancelled(kScope, kTransfer), 0);
    EXPECT_EQ(readFile(folder() / nameFor(kTransfer, true)), before);

    struct Case {
        const char* what;
        PropertyList value;
    } refused[] = {
        {"incoming", checkpoint("transferring", false)},
        {"move", checkpoint("transferring", true, true)},
        {"unknown state", checkpoint("sleeping")},
        {"missing field", [] {
             auto value = checkpoint();
             value.asDictionary().erase("sourceRoots");
             return value;
         }()},
    };
    for (const auto& c : refused) {
        ASSERT_TRUE(journal_->writeRecord(kScope, kTransfer, c.value.encodeBinary()));
        EXPECT_EQ(journal_->markClipboardCancelled(kScope, kTransfer), 2) << c.what;
    }
}

TEST_F(ZVMacTransferJournalTest, ABadKeyFileIsNeverReplaced) {
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
    } cases[] = {
        {"31 bytes", std::string(31, 'k'), 0600},
        {"33 bytes", std::string(33, 'k'), 0600},
        {"readable by the group", std::string(32, 'k'), 0640},
    };
    for (const auto& c : cases) {
        fs::create_directories(keyFile().parent_path());
        writeFile(keyFile(), c.content);
        ::chmod(keyFile().c_str(), c.mode);
        auto journal = ZVMacTransferJournal::create(journal_->rootPath(), journal_->keyPath(), clock_.fn());
        EXPECT_FALSE(journal->writeRecord(kScope, kTransfer, opaque("x"))) << c.what;
        EXPECT_FALSE(journal->loadKey(true)) << c.what;
        EXPECT_EQ(readFile(keyFile()), c.content) << c.what;
        EXPECT_EQ(permissionsOf(keyFile()), unsigned(c.mode)) << c.what;
        fs::remove(keyFile());
    }
}

TEST_F(ZVMacTransferJournalTest, AKeyFileAlreadyLoadedIsStillReadAndCheckedEveryTime) {
    auto key = journal_->loadKey(true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(journal_->writeRecord(kScope, kTransfer, opaque("first")));
    const std::string original(key->begin(), key->end());

    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
    } spoiled[] = {
        {"cut short in place", std::string(31, 'k'), 0600},
        {"made readable by others", original, 0644},
    };
    for (const auto& c : spoiled) {
        {
            std::ofstream out(keyFile(), std::ios::binary | std::ios::trunc);  // same file, same inode
            out << c.content;
        }
        ::chmod(keyFile().c_str(), c.mode);
        EXPECT_FALSE(journal_->loadKey(true)) << c.what;
        EXPECT_FALSE(journal_->writeRecord(kScope, kOtherTransfer, opaque("refused"))) << c.what;
    }

    // Put back as it was, the same file gives the same key again.
    {
        std::ofstream out(keyFile(), std::ios::binary | std::ios::trunc);
        out << original;
    }
    ::chmod(keyFile().c_str(), 0600);
    EXPECT_EQ(journal_->loadKey(true), key);
    EXPECT_EQ(journal_->listRecords(kScope), (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("first"), {}}}));

    // A new key file in its place (another file, flushed afresh) is the key from then on.
    fs::remove(keyFile());
    const std::string replacement(32, 'r');
    writeFile(keyFile(), replacement);
    ::chmod(keyFile().c_str(), 0600);
    EXPECT_EQ(journal_->loadKey(true), bytesOf(replacement));
    ASSERT_TRUE(journal_->writeRecord(kScope, kOtherTransfer, opaque("second")));
    EXPECT_EQ(journal_->listRecords(kScope), (std::vector<ZVMacTransferJournalRecord>{{kOtherTransfer, opaque("second"), {}}}));
}

TEST_F(ZVMacTransferJournalTest, ALostKeyLeavesOldRecordsUnreadableButRemovalsKeepWorking) {
    ASSERT_TRUE(journal_->writeRecord(kScope, kOtherTransfer, opaque("old")));
    ASSERT_TRUE(journal_->writeRecord(kScope, kTransfer, opaque("first")));
    ASSERT_TRUE(journal_->removeRecord(kScope, kTransfer));  // stores a retirement state under the key

    fs::remove(keyFile());
    auto journal = ZVMacTransferJournal::create(journal_->rootPath(), journal_->keyPath(), clock_.fn());
    ASSERT_TRUE(journal->writeRecord(kScope, kTransfer, opaque("second")));
    EXPECT_EQ(journal->listRecords(kScope), (std::vector<ZVMacTransferJournalRecord>{{kTransfer, opaque("second"), {}}}));
    EXPECT_FALSE(journal->removeRecord(kScope, kOtherTransfer));  // sealed under the lost key
    EXPECT_TRUE(journal->removeRecord(kScope, kTransfer));
    EXPECT_EQ(recordFiles(), std::vector<std::string>{nameFor(kOtherTransfer)});
}

TEST_F(ZVMacTransferJournalTest, AJournalFolderOpenToOthersIsRefusedForReadingAndMadePrivateForWriting) {
    ASSERT_TRUE(journal_->writeRecord(kScope, kTransfer, opaque("x")));
    ::chmod(folder().c_str(), 0755);
    auto reader = ZVMacTransferJournal::create(journal_->rootPath(), journal_->keyPath(), clock_.fn());
    EXPECT_TRUE(reader->listRecords(kScope).empty());
    EXPECT_EQ(reader->markClipboardCancelled(kScope, kTransfer), 2);
    EXPECT_FALSE(reader->removeRecord(kScope, kTransfer));
    EXPECT_EQ(permissionsOf(folder()), 0755u);

    auto writer = ZVMacTransferJournal::create(journal_->rootPath(), journal_->keyPath(), clock_.fn());
    EXPECT_TRUE(writer->writeRecord(kScope, kOtherTransfer, opaque("y")));
    EXPECT_EQ(permissionsOf(folder()), 0700u);
}

TEST_F(ZVMacTransferJournalTest, StoringARetirementStateFailsLoudly) {
    // A retirement moves an entry only after its reservation is stored, so a store that did not
    // happen must not pass for one that did.
    const std::string path = (temp_ / "shared").string();
    const fs::path state = folder() / ("retirement-" + hexStringFromData(platform::sha256(bytesOf(path))) + ".zvret");
    ZVRootedRetirement::State fresh;
    fresh.root.path = path;
    journal_->storeRetirementState(path, fresh.encode());
    ASSERT_TRUE(fs::is_regular_file(state));
    fs::remove(state);
    fs::create_directories(state);  // the name is taken by a folder: the atomic replace fails
    EXPECT_EQ(testing::posixErrorOf([&] { journal_->storeRetirementState(path, fresh.encode()); }), 5);
}

TEST_F(ZVMacTransferJournalTest, RetirementsInTwoProcessesTakeTurnsAndSeeEachOthersWork) {
    fs::create_directories(temp_ / "shared");
    constexpr int kFilesEach = 12;
    for (int who = 0; who < 2; ++who)
        for (int i = 0; i < kFilesEach; ++i) writeFile(temp_ / "shared" / std::string("f").append(std::to_string(who)).append("-").append(std::to_string(i)), "x");

    auto work = [&](int who) {
        auto journal = ZVMacTransferJournal::create(journal_->rootPath(), journal_->keyPath(), clock_.fn());
        auto shared = ZVRootedDirectory::openAbsolutePath((temp_ / "shared").string(), false);
        for (int i = 0; i < kFilesEach; ++i) {
            auto retirement = journal->makeRetirement(shared);
            retirement->sweep();
            const std::string name = std::string("f").append(std::to_string(who)).append("-").append(std::to_string(i));
            retirement->retireEntry(shared, name, *shared->entryIdentity(name), false);
        }
    };
    // The first retirement makes the key and the namespace before the children start.
    journal_->makeRetirement(ZVRootedDirectory::openAbsolutePath((temp_ / "shared").string(), false));
    pid_t children[2];
    for (int who = 0; who < 2; ++who) {
        children[who] = ::fork();
        ASSERT_GE(children[who], 0);
        if (children[who] == 0) {
            try {
                work(who);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(treeOf(temp_ / "shared").empty());  // not even the namespace folder
    auto state = ZVRootedRetirement::State::decode(*journal_->loadRetirementState((temp_ / "shared").string()));
    EXPECT_TRUE(state.reservations.empty());
}

}  // namespace
}  // namespace corvessa
