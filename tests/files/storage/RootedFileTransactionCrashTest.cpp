// A commit crashes at every point where it records progress or is about to change the
// destination; a recovery in a fresh process must then bring back exactly the original state.
// A committed plan's finish crashes likewise, and finishing again must leave the committed state.
// The commit stores its plan as the file bridge does: whole in the checkpoint, then each item's
// step appended to the checkpoint's progress log.
// Every run happens in a forked child that ends with _exit, as a crash would, and shares
// nothing with the next one but the disk.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "StorageTestSupport.h"
#include "TransactionTestSupport.h"
#include "files/storage/RootedFileTransaction.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/storage/ZVRootedLease.h"
#include "platform/PropertyList.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using platform::PropertyList;
using testing::TemporaryFolder;
using testing::TransactionFixture;

constexpr int kCrashed = 86;
constexpr int kShards = 16;
const std::string kScope = "crash-peer";
// The crashes are process crashes, not power losses: a memory-backed folder keeps thousands of
// runs cheap without changing what they test.
const char* const kScratch = "/dev/shm";
const ZVBytes kTransfer(16, 0xC7);

// Shared with the children: how many points the last child passed, and the label of the last.
struct PointLog {
    static constexpr int kept = 256;
    int passed;
    char last[120];
    char labels[kept][64];  // of every point, in order
};
PointLog* pointLog() {
    static auto* log = static_cast<PointLog*>(
        ::mmap(nullptr, sizeof(PointLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    return log;
}

int crashAt = 0;  // in a child: the point that ends it; 0 for none

void point(const std::string& label) {
    PointLog* log = pointLog();
    ++log->passed;
    std::snprintf(log->last, sizeof log->last, "%s", label.c_str());
    if (log->passed <= PointLog::kept) std::snprintf(log->labels[log->passed - 1], sizeof log->labels[0], "%s", label.c_str());
    if (log->passed == crashAt) ::_exit(kCrashed);
}

// Runs body in a forked child: 0 when it returned, kCrashed at its crash point, 1 on an error.
int runChild(int crashPoint, const std::function<void()>& body) {
    pointLog()->passed = 0;
    pointLog()->last[0] = 0;
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        crashAt = crashPoint;
        try {
            body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "child failed after \"%s\": %s\n", pointLog()->last, error.what());
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

ZVBytes checkpointHolding(const ZVBytes& plan) {
    PropertyList checkpoint = PropertyList::dictionary();
    checkpoint.set("transactionPlan", PropertyList::data(plan));
    return checkpoint.encodeBinary();
}

// The creator's persist: the plan goes into the transfer's journal checkpoint.
std::function<bool(const ZVBytes&)> persistThrough(const std::shared_ptr<ZVMacTransferJournal>& journal) {
    return [journal, count = 0](const ZVBytes& plan) mutable {
        ++count;
        point("before plan " + std::to_string(count));
        bool stored = journal->writeCheckpoint(kScope, kTransfer, checkpointHolding(plan), std::nullopt);
        point("after plan " + std::to_string(count));
        return stored;
    };
}

// And its persistItems, as the file bridge's: the items' changes appended to the checkpoint's
// progress log under one flush (the whole checkpoint written when the journal asks for it).
std::function<bool(const RootedFileTransaction::Plan&, const std::vector<size_t>&)> persistItemsThrough(
    const std::shared_ptr<ZVMacTransferJournal>& journal) {
    return [journal, count = 0](const RootedFileTransaction::Plan& plan, const std::vector<size_t>& indexes) mutable {
        ++count;
        point("before items " + std::to_string(count));
        std::vector<ZVBytes> changes;
        for (size_t index : indexes) {
            PropertyList change = PropertyList::dictionary();
            change.set("index", PropertyList::unsignedInteger(index));
            change.set("item", PropertyList::data(RootedFileTransaction::Plan::encodeItem(plan.items[index])));
            changes.push_back(change.encodeBinary());
        }
        auto result = journal->appendCheckpointDeltas(kScope, kTransfer, changes, std::nullopt);
        bool stored = result == ZVMacTransferJournalAccess::DeltaResult::appended ||
                      (result == ZVMacTransferJournalAccess::DeltaResult::needsCheckpoint &&
                       journal->writeCheckpoint(kScope, kTransfer, checkpointHolding(plan.encode()), std::nullopt));
        point("after items " + std::to_string(count));
        return stored;
    };
}

// The plan a record holds with the item changes appended to it.
ZVBytes storedPlan(const ZVMacTransferJournalRecord& record) {
    auto plan = RootedFileTransaction::Plan::decode(PropertyList::decodeBinary(record.plaintext).at("transactionPlan").asData());
    for (const auto& delta : record.deltas) {
        PropertyList change = PropertyList::decodeBinary(delta);
        plan.items.at(change.at("index").asUInt64()) = RootedFileTransaction::Plan::decodeItem(change.at("item").asData());
    }
    return plan.encode();
}

// The plan the transfer's record holds, if it has one.
std::optional<ZVBytes> transferPlan(ZVMacTransferJournal& journal) {
    for (const auto& record : journal.listRecords(kScope))
        if (record.transferID == kTransfer) return storedPlan(record);
    return std::nullopt;
}

void commit(const TransactionFixture& fixture, const std::vector<RootedFileTransaction::Input>& inputs) {
    auto journal = fixture.makeJournal();
    RootedFileTransaction transaction(
        fixture.openDestination(), fixture.openStaging(), TransactionFixture::kNamespace, inputs,
        fixture.approvalsFor(inputs), std::nullopt,
        {
            .persist = persistThrough(journal),
            .persistItems = persistItemsThrough(journal),
            .boundary = [](std::string_view step, const std::string& path) { point(std::string(step) + " " + path); },
            .cancelled = [] {
                point("copying");
                return false;
            },
            .retirement = [journal](const ZVRootedDirectory::Pointer& root) { return journal->makeRetirement(root); },
        });
    transaction.install(inputs);
}

// A retirement wired as the journal wires its own, with crash points around every state it stores.
std::shared_ptr<ZVRootedRetirement> crashingRetirement(const std::shared_ptr<ZVMacTransferJournal>& journal,
                                                        const ZVRootedDirectory::Pointer& root) {
    auto leaseFolder = journal->openPrivateRoot(journal->rootPath(), true);
    const std::string path = root->path();
    return std::make_shared<ZVRootedRetirement>(
        root, [journal, path] { return journal->loadRetirementState(path); },
        [journal, path](const ZVBytes& state) {
            point("before retirement state");
            journal->storeRetirementState(path, state);
            point("after retirement state");
        },
        [leaseFolder] { return std::make_unique<ZVRootedLease>(leaseFolder); });
}

// What the file bridge does after a restart: roll back the stored plan, finish without commit,
// then drop the checkpoint.
void recover(const TransactionFixture& fixture, const std::vector<RootedFileTransaction::Input>& inputs,
             bool crashPoints) {
    auto journal = fixture.makeJournal();
    std::optional<ZVBytes> plan = transferPlan(*journal);
    if (plan) {
        RootedFileTransaction transaction(
            fixture.openDestination(), fixture.openStaging(), TransactionFixture::kNamespace, inputs, {}, plan,
            {
                .persist = crashPoints ? persistThrough(journal)
                                       : [journal](const ZVBytes& next) {
                                             return journal->writeRecord(kScope, kTransfer, checkpointHolding(next));
                                         },
                .persistItems = {},
                .boundary = [crashPoints](std::string_view step, const std::string& path) {
                    if (crashPoints) point(std::string(step) + " " + path);
                },
                .cancelled = [] { return false; },
                .retirement = [journal, crashPoints](const ZVRootedDirectory::Pointer& root) {
                    return crashPoints ? crashingRetirement(journal, root) : journal->makeRetirement(root);
                },
            });
        transaction.restore();
        transaction.finish(false);
    }
    if (!journal->removeRecord(kScope, kTransfer)) throw std::runtime_error("checkpoint not removed");
}

// The standard scene with more new files after the new folder's, one of them back in the top
// folder, and a new folder inside the new one with a file of its own: new files and folders
// placed one after another are recorded together, after their folders' flushes, so a crash can
// leave several of them in place (a folder among them) and none recorded.
void prepareCrashScene(TransactionFixture& fixture) {
    fixture.prepareScene();
    fixture.sceneInputs.push_back(fixture.stage("dir/more.txt", "one more"));
    fixture.sceneInputs.push_back(fixture.stage("late.txt", "a late file"));
    fixture.sceneInputs.push_back(fixture.stage("dir/sub/deep.txt", "a file two new folders down"));
}

class CommitCrashTest : public ::testing::TestWithParam<int> {
protected:
    // The number of points a commit passes when nothing stops it.
    static int commitPoints() {
        TemporaryFolder temp;
        TransactionFixture fixture(temp.path());
        prepareCrashScene(fixture);
        EXPECT_EQ(runChild(0, [&] { commit(fixture, fixture.sceneInputs); }), 0);
        return pointLog()->passed;
    }

    // Crashes a commit at point k (none past the last) and checks that recovery, itself
    // crashed at recoveryCrash first when that is not 0, restores the original state. Returns
    // false when the crashed recovery completed before reaching its point.
    bool crashAndRecover(int k, int recoveryCrash) {
        TemporaryFolder temp(kScratch);
        TransactionFixture fixture(temp.path());
        prepareCrashScene(fixture);
        const auto before = testing::snapshotOf(fixture.destination());
        const auto& inputs = fixture.sceneInputs;

        int committed = runChild(k, [&] { commit(fixture, inputs); });
        std::string crashedAt = pointLog()->last;
        SCOPED_TRACE("commit stopped at \"" + crashedAt + "\"");
        EXPECT_EQ(committed, k <= totalPoints_ ? kCrashed : 0);

        if (recoveryCrash) {
            int recovered = runChild(recoveryCrash, [&] { recover(fixture, inputs, true); });
            if (recovered == 0) return false;
            EXPECT_EQ(recovered, kCrashed);
            SCOPED_TRACE(std::string("recovery stopped at \"") + pointLog()->last + "\"");
        }
        EXPECT_EQ(runChild(0, [&] { recover(fixture, inputs, false); }), 0);

        EXPECT_EQ(testing::snapshotOf(fixture.destination()), before);
        EXPECT_TRUE(testing::topLevelNamesWithPrefix(fixture.destination(), ".zelvane-transaction-").empty());
        // Not even an empty retirement folder is left, wherever the crash came.
        EXPECT_TRUE(testing::topLevelNamesWithPrefix(fixture.destination(), ".zelvane-retired-").empty());
        auto journal = fixture.makeJournal();
        EXPECT_TRUE(journal->listRecords(kScope).empty());
        EXPECT_TRUE(!fs::exists(journal->rootPath()) ||
                    testing::topLevelNamesWithPrefix(journal->rootPath(), ".zelvane-retired-").empty());
        return true;
    }

    void SetUp() override {
        totalPoints_ = commitPoints();
        ASSERT_GT(totalPoints_, 30);
        ASSERT_LE(totalPoints_, PointLog::kept);
        // Recoveries are crashed in turn at each of their own points after the commit stopped
        // with a step made but not recorded, and after a complete install (the most to undo).
        for (int k = 1; k <= totalPoints_; ++k)
            if (std::string(pointLog()->labels[k - 1]).rfind("before plan", 0) == 0 ||
                std::string(pointLog()->labels[k - 1]).rfind("before items", 0) == 0)
                unrecordedPoints_.push_back(k);
        unrecordedPoints_.push_back(totalPoints_ + 1);
    }

    int totalPoints_ = 0;
    std::vector<int> unrecordedPoints_;
};

TEST_P(CommitCrashTest, RecoveryRestoresTheOriginalsAfterACrashAtEveryPoint) {
    // Point totalPoints_ + 1 is never reached: the commit installs everything and is rolled back.
    for (int k = 1 + GetParam(); k <= totalPoints_ + 1; k += kShards) {
        SCOPED_TRACE("commit point " + std::to_string(k));
        crashAndRecover(k, 0);
        if (HasFailure()) return;
    }
}

TEST_P(CommitCrashTest, ACrashedRecoveryIsFinishedByTheNextOne) {
    for (size_t n = GetParam(); n < unrecordedPoints_.size(); n += kShards) {
        const int k = unrecordedPoints_[n];
        for (int j = 1;; ++j) {
            SCOPED_TRACE("commit point " + std::to_string(k) + ", recovery point " + std::to_string(j));
            if (!crashAndRecover(k, j)) break;
            if (HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, CommitCrashTest, ::testing::Range(0, kShards));

// What the file bridge does with a committed plan after a restart: finish it again.
void finishCommitted(const TransactionFixture& fixture, const std::vector<RootedFileTransaction::Input>& inputs,
                     bool crashPoints) {
    auto journal = fixture.makeJournal();
    std::optional<ZVBytes> plan = transferPlan(*journal);
    if (!plan) throw std::runtime_error("no stored plan");
    RootedFileTransaction transaction(
        fixture.openDestination(), fixture.openStaging(), TransactionFixture::kNamespace, inputs, {}, plan,
        {
            .persist = persistThrough(journal),
            .persistItems = {},
            .boundary = {},
            .cancelled = [] { return false; },
            .retirement = [journal, crashPoints](const ZVRootedDirectory::Pointer& root) {
                return crashPoints ? crashingRetirement(journal, root) : journal->makeRetirement(root);
            },
        });
    transaction.finish(true);
}

// The committed destination: everything but the transaction's folders.
testing::DestinationSnapshot withoutTransactionFolders(testing::DestinationSnapshot snapshot) {
    std::erase_if(snapshot.entries, [](const auto& entry) { return entry.first.rfind(".zelvane-transaction-", 0) == 0; });
    return snapshot;
}

void expectCommittedAndClean(const TransactionFixture& fixture, const testing::DestinationSnapshot& committed) {
    EXPECT_EQ(testing::snapshotOf(fixture.destination()), committed);
    EXPECT_TRUE(testing::topLevelNamesWithPrefix(fixture.destination(), ".zelvane-transaction-").empty());
    EXPECT_TRUE(testing::topLevelNamesWithPrefix(fixture.destination(), ".zelvane-retired-").empty());
}

TEST(CommittedFinishCrashTest, AFinishStoppedAtAnyPointIsCompletedByTheNext) {
    // The points the install passes, then those of the finish (the saved original's retirement).
    int installPoints = 0, allPoints = 0;
    {
        TemporaryFolder temp;
        TransactionFixture fixture(temp.path());
        prepareCrashScene(fixture);
        ASSERT_EQ(runChild(0, [&] { commit(fixture, fixture.sceneInputs); }), 0);
        installPoints = pointLog()->passed;
        ASSERT_EQ(runChild(0, [&] { finishCommitted(fixture, fixture.sceneInputs, true); }), 0);
        allPoints = installPoints + pointLog()->passed;
    }
    ASSERT_GT(allPoints, installPoints);
    for (int k = 1; k <= allPoints - installPoints; ++k) {
        SCOPED_TRACE("finish point " + std::to_string(k));
        TemporaryFolder temp(kScratch);
        TransactionFixture fixture(temp.path());
        prepareCrashScene(fixture);
        ASSERT_EQ(runChild(0, [&] { commit(fixture, fixture.sceneInputs); }), 0);
        const auto committed = withoutTransactionFolders(testing::snapshotOf(fixture.destination()));
        EXPECT_EQ(runChild(k, [&] { finishCommitted(fixture, fixture.sceneInputs, true); }), kCrashed);
        SCOPED_TRACE(std::string("stopped at \"") + pointLog()->last + "\"");
        EXPECT_EQ(runChild(0, [&] { finishCommitted(fixture, fixture.sceneInputs, false); }), 0);
        expectCommittedAndClean(fixture, committed);
        if (HasFailure()) return;
    }

    // The folders go without recorded steps, one removal at a time: a crash leaves any first
    // part of them done.
    const auto transaction = [](const TransactionFixture& fixture) {
        return fixture.destination() / TransactionFixture::kNamespace;
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> done;
    } cases[] = {
        {"nothing removed", [](const fs::path&) {}},
        {"\"prepared\" removed", [](const fs::path& folder) { fs::remove(folder / "prepared"); }},
        {"the original retired too",
         [](const fs::path& folder) {
             fs::remove(folder / "prepared");
             for (const auto& entry : fs::directory_iterator(folder / "backup")) fs::remove(entry.path());
         }},
        {"\"backup\" removed too",
         [](const fs::path& folder) {
             fs::remove(folder / "prepared");
             fs::remove_all(folder / "backup");
         }},
        {"everything removed", [](const fs::path& folder) { fs::remove_all(folder); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder temp(kScratch);
        TransactionFixture fixture(temp.path());
        prepareCrashScene(fixture);
        ASSERT_EQ(runChild(0, [&] { commit(fixture, fixture.sceneInputs); }), 0);
        const auto committed = withoutTransactionFolders(testing::snapshotOf(fixture.destination()));
        c.done(transaction(fixture));
        EXPECT_EQ(runChild(0, [&] { finishCommitted(fixture, fixture.sceneInputs, false); }), 0);
        expectCommittedAndClean(fixture, committed);
        // Finishing once more changes nothing.
        EXPECT_EQ(runChild(0, [&] { finishCommitted(fixture, fixture.sceneInputs, false); }), 0);
        expectCommittedAndClean(fixture, committed);
    }
}

}  // namespace
}  // namespace corvessa
