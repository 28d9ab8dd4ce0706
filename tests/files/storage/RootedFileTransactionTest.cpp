#include "files/storage/ZVRootedPaths.h"
#include "files/storage/RootedFileTransaction.h"

#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "StorageTestSupport.h"
#include "TransactionTestSupport.h"
#include "files/storage/ZVStorageError.h"
#include "platform/PropertyList.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using Phase = RootedFileTransaction::Phase;
using testing::identityOf;
using testing::permissionsOf;
using testing::posixErrorOf;
using testing::readFile;
using testing::snapshotOf;
using testing::TemporaryFolder;
using testing::topLevelNamesWithPrefix;
using testing::TransactionFixture;
using testing::writeFile;

constexpr int kEINVAL = 22, kESTALE = 70, kEEXIST = 17, kEFBIG = 27, kEBADMSG = 94, kEIO = 5;

struct Refusal : std::runtime_error {
    Refusal() : std::runtime_error("refused") {}
};

class RootedFileTransactionTest : public ::testing::Test {
protected:
    RootedFileTransactionTest() : fixture_(temp_.path()) {}

    RootedFileTransaction::Callbacks callbacks() {
        auto journal = journal_;
        return {
            .persist = [this](const ZVBytes& plan) {
                ++persists_;
                if (persists_ == failPersistAt_) return false;
                stored_ = plan;
                return true;
            },
            .persistItems = {},
            .boundary = [this](std::string_view step, const std::string& path) {
                steps_.push_back(std::string(step) + " " + path);
                if (refuse_ && refuse_(step, path)) throw Refusal();
            },
            .cancelled = [this] { return cancelAfter_ >= 0 && cancelChecks_++ >= cancelAfter_; },
            .retirement = [journal](const ZVRootedDirectory::Pointer& root) { return journal->makeRetirement(root); },
        };
    }

    std::unique_ptr<RootedFileTransaction> begin(const std::vector<RootedFileTransaction::Input>& inputs) {
        return std::make_unique<RootedFileTransaction>(fixture_.openDestination(), fixture_.openStaging(),
                                                       TransactionFixture::kNamespace, inputs,
                                                       fixture_.approvalsFor(inputs), std::nullopt, callbacks());
    }
    std::unique_ptr<RootedFileTransaction> resume(const std::vector<RootedFileTransaction::Input>& inputs) {
        return std::make_unique<RootedFileTransaction>(fixture_.openDestination(), fixture_.openStaging(),
                                                       TransactionFixture::kNamespace, inputs,
                                                       std::vector<ZVRootedApproval>{}, stored_, callbacks());
    }
    std::vector<std::string> transactionFolders() {
        return topLevelNamesWithPrefix(fixture_.destination(), ".zelvane-transaction-");
    }

    TemporaryFolder temp_;
    TransactionFixture fixture_;
    std::shared_ptr<ZVMacTransferJournal> journal_ = fixture_.makeJournal();
    std::optional<ZVBytes> stored_;
    int persists_ = 0;
    int failPersistAt_ = 0;
    std::vector<std::string> steps_;
    std::function<bool(std::string_view, const std::string&)> refuse_;
    int cancelAfter_ = -1;
    int cancelChecks_ = 0;
};

TEST_F(RootedFileTransactionTest, PlansEveryPathParentsFirstBeforeTouchingAnything) {
    auto inputs = std::vector{fixture_.stage("a/b/c", "c"), fixture_.stage("d", "d"), TransactionFixture::folder("a/e")};
    auto transaction = begin(inputs);
    std::vector<std::pair<std::string, bool>> planned;
    for (const auto& item : transaction->plan().items) planned.emplace_back(item.path, item.directory);
    EXPECT_EQ(planned, (std::vector<std::pair<std::string, bool>>{
                           {"d", false}, {"a", true}, {"a/e", true}, {"a/b", true}, {"a/b/c", false}}));
    EXPECT_EQ(persists_, 1);
    ASSERT_TRUE(stored_);
    EXPECT_EQ(RootedFileTransaction::Plan::decode(*stored_), transaction->plan());
    EXPECT_TRUE(fs::is_empty(fixture_.destination()));
}

TEST_F(RootedFileTransactionTest, PlanningRefusesWhatTheApprovalsDoNotAllow) {
    writeFile(fixture_.destination() / "file", "approved");
    fs::create_directories(fixture_.destination() / "folder");
    auto input = fixture_.stage("folder/x", "x");
    auto approvals = fixture_.approvalsFor({input});
    const auto fileIdentity = *identityOf(fixture_.destination() / "file");

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<RootedFileTransaction::Input> inputs;
        std::vector<ZVRootedApproval> approvals;
        std::string namespaceName;
        int error;
    } cases[] = {
        {"a prefix without approval", {}, {input}, {approvals[1]}, TransactionFixture::kNamespace, kESTALE},
        {"an approved entry replaced since",
         [&] {
             writeFile(fixture_.destination() / "file.new", "other");
             fs::rename(fixture_.destination() / "file.new", fixture_.destination() / "file");
         },
         {fixture_.stage("file", "f")}, {{"file", fileIdentity}}, TransactionFixture::kNamespace, kEEXIST},
        {"an approved free path now taken", [&] { writeFile(fixture_.destination() / "late", "late"); },
         {fixture_.stage("late", "l")}, {{"late", std::nullopt}}, TransactionFixture::kNamespace, kEEXIST},
        {"a file approved where a folder is needed", {}, {input},
         {{"folder", fileIdentity}, approvals[1]}, TransactionFixture::kNamespace, kEEXIST},
        {"a path that leaves the root", {}, {fixture_.stage("x", "x"), {"../x", false, 1, {}, 0, std::nullopt}},
         {{"x", std::nullopt}, {"..", std::nullopt}}, TransactionFixture::kNamespace, kEINVAL},
        {"a namespace of two components", {}, {input}, approvals, "a/b", kEINVAL},
        {"one path as a file and as a folder", {}, {fixture_.stage("n", "n"), fixture_.stage("n/m", "m")},
         {{"n", std::nullopt}, {"n/m", std::nullopt}}, TransactionFixture::kNamespace, kEINVAL},
        {"an existing transaction folder",
         [&] { fs::create_directories(fixture_.destination() / TransactionFixture::kNamespace); }, {input}, approvals,
         TransactionFixture::kNamespace, kESTALE},
    };
    for (auto& c : cases) {
        if (c.arrange) c.arrange();
        EXPECT_EQ(posixErrorOf([&] {
                      RootedFileTransaction(fixture_.openDestination(), fixture_.openStaging(), c.namespaceName,
                                            c.inputs, c.approvals, std::nullopt, callbacks());
                  }),
                  c.error)
            << c.what;
        fs::remove_all(fixture_.destination() / TransactionFixture::kNamespace);
    }
    EXPECT_EQ(persists_, 0);

    // A plan that cannot be stored stops before any folder is made.
    failPersistAt_ = 1;
    EXPECT_EQ(posixErrorOf([&] { begin({input}); }), kEIO);
    EXPECT_TRUE(transactionFolders().empty());
}

TEST_F(RootedFileTransactionTest, AStoredPlanIsResumedOnlyWhenItFits) {
    auto input = fixture_.stage("x", "x");
    begin({input});
    const auto plan = RootedFileTransaction::Plan::decode(*stored_);
    auto changed = [&](const std::function<void(RootedFileTransaction::Plan&)>& change) {
        auto copy = plan;
        change(copy);
        return copy.encode();
    };
    struct Case {
        const char* what;
        ZVBytes bytes;
    } refused[] = {
        {"version 2", changed([](auto& p) { p.version = 2; })},
        {"another namespace", changed([](auto& p) { p.namespaceName = ".zelvane-transaction-other"; })},
        {"another root", changed([](auto& p) { p.root.inode += 1; })},
        {"a repeated path", changed([](auto& p) { p.items.push_back(p.items.front()); })},
        {"a bad path", changed([](auto& p) { p.items.front().path = "a/../b"; })},
        {"8193 items", changed([](auto& p) {
             for (int i = 0; i < 8192; ++i) p.items.push_back({std::string("i").append(std::to_string(i)), std::nullopt, false, std::nullopt, Phase::planned});
         })},
    };
    for (const auto& c : refused) {
        stored_ = c.bytes;
        EXPECT_EQ(posixErrorOf([&] { resume({input}); }), kEINVAL) << c.what;
    }
    stored_ = ZVBytes{1, 2, 3};
    EXPECT_THROW(resume({input}), platform::PropertyListError);
    stored_ = changed([](auto&) {});
    EXPECT_EQ(resume({input})->plan(), plan);
}

// Staging beside the destination, and staging on another file system (where the staged files
// cannot take a second name and are copied): the same files land the same way.
TEST_F(RootedFileTransactionTest, InstallsBacksUpAndCommits) {
    TemporaryFolder elsewhere("/dev/shm");
    struct stat destinationStatus{}, elsewhereStatus{};
    ASSERT_EQ(::stat(temp_.path().c_str(), &destinationStatus), 0);
    ASSERT_EQ(::stat(elsewhere.path().c_str(), &elsewhereStatus), 0);
    for (bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "staging on another file system" : "staging beside the destination");
        if (apart && destinationStatus.st_dev == elsewhereStatus.st_dev) {
            std::cout << "/dev/shm shares the temporary folder's file system: no staging apart from it\n";
            continue;
        }
        TemporaryFolder temp;
        TransactionFixture fixture = apart ? TransactionFixture(temp.path(), elsewhere.path()) : TransactionFixture(temp.path());
        std::swap(fixture_, fixture);
        journal_ = fixture_.makeJournal();
        steps_.clear();
        fixture_.prepareScene();
        const auto originalKeep = *identityOf(fixture_.destination() / "keep.txt");
        auto inputs = fixture_.sceneInputs;
        inputs.push_back(TransactionFixture::folder("docs", 132539328000000000ull));  // an existing folder stays
        const auto docs = *identityOf(fixture_.destination() / "docs");

        auto transaction = begin(inputs);
        transaction->install(inputs);
        EXPECT_EQ(readFile(fixture_.destination() / "keep.txt"), "the replacement");
        EXPECT_EQ(readFile(fixture_.destination() / "new.txt"), "a new file");
        EXPECT_EQ(readFile(fixture_.destination() / "dir/inner.txt"), std::string(300000, 'i'));
        EXPECT_EQ(identityOf(fixture_.destination() / "docs"), docs);
        EXPECT_EQ(readFile(fixture_.destination() / "docs/untouched.txt"), "untouched");
        EXPECT_EQ(permissionsOf(fixture_.destination() / "new.txt"), 0600u);
        for (const auto& item : transaction->plan().items) EXPECT_EQ(item.phase, Phase::replacementInstalled) << item.path;
        EXPECT_EQ(RootedFileTransaction::Plan::decode(*stored_), transaction->plan());

        // The original waits in "backup" until the commit.
        const auto backup = fixture_.destination() / TransactionFixture::kNamespace / "backup";
        ASSERT_EQ(std::distance(fs::directory_iterator(backup), fs::directory_iterator()), 1);
        EXPECT_EQ(identityOf(fs::directory_iterator(backup)->path()), originalKeep);

        // Modification times from the inputs; a time at or before 1970 keeps the copy's own.
        struct stat status{};
        for (const char* path : {"keep.txt", "dir", "docs"}) {
            ASSERT_EQ(::stat((fixture_.destination() / path).c_str(), &status), 0);
            EXPECT_EQ(status.st_mtim.tv_sec, 1609459200) << path;
        }
        ASSERT_EQ(::stat((fixture_.destination() / "new.txt").c_str(), &status), 0);
        EXPECT_GT(status.st_mtim.tv_sec, 1609459200);

        std::vector<std::string> expectedSteps = {"hash keep.txt", "hash new.txt", "hash dir/inner.txt", "backup keep.txt",
                                                  "install keep.txt", "install new.txt", "install dir", "install dir/inner.txt"};
        EXPECT_EQ(steps_, expectedSteps);

        transaction->finish(true);
        EXPECT_TRUE(transactionFolders().empty());
        // The folder that held the retired original went with it.
        EXPECT_TRUE(topLevelNamesWithPrefix(fixture_.destination(), ".zelvane-retired-").empty());
        EXPECT_EQ(readFile(fixture_.destination() / "keep.txt"), "the replacement");
        // Finishing again only sweeps.
        EXPECT_NO_THROW(transaction->finish(true));
        // The staged files are left as they were, for whoever removes them.
        EXPECT_EQ(readFile(fixture_.stagingPath() / stagedFilePath("new.txt")), "a new file");
        std::swap(fixture_, fixture);
    }
}

TEST_F(RootedFileTransactionTest, StepsOfAFewItemsAreStoredAsThoseItems) {
    // Given persistItems, the whole plan is stored before anything changes and once more with
    // the transaction's folders and all the copies, and every step after that as the items
    // it changed: the stored plan with those items in is the plan at every point. A step that is
    // not stored leaves the plan as it was and stops the commit.
    fixture_.prepareScene();
    auto inputs = fixture_.sceneInputs;
    inputs.push_back(fixture_.stage("dir/more.txt", "one more"));
    std::optional<RootedFileTransaction::Plan> rebuilt;
    std::vector<std::vector<size_t>> changed;
    int failItemsAt = 0;
    auto withItems = callbacks();
    withItems.persist = [&, whole = withItems.persist](const ZVBytes& plan) {
        if (!whole(plan)) return false;
        rebuilt = RootedFileTransaction::Plan::decode(plan);
        return true;
    };
    withItems.persistItems = [&](const RootedFileTransaction::Plan& plan, const std::vector<size_t>& indexes) {
        changed.push_back(indexes);
        if (int(changed.size()) == failItemsAt) return false;
        for (size_t index : indexes)
            rebuilt->items.at(index) =
                RootedFileTransaction::Plan::decodeItem(RootedFileTransaction::Plan::encodeItem(plan.items[index]));
        EXPECT_EQ(*rebuilt, plan);
        return true;
    };
    RootedFileTransaction transaction(fixture_.openDestination(), fixture_.openStaging(), TransactionFixture::kNamespace,
                                      inputs, fixture_.approvalsFor(inputs), std::nullopt, withItems);
    EXPECT_EQ(persists_, 1);
    transaction.install(inputs);
    EXPECT_EQ(persists_, 2);
    EXPECT_EQ(*rebuilt, transaction.plan());
    // Five items (keep.txt, new.txt, dir, dir/inner.txt, dir/more.txt): keep.txt backed up (the
    // only original) and installed, new.txt and dir installed together, then the two files in
    // dir together (a folder is recorded before anything goes into it).
    EXPECT_EQ(changed, (std::vector<std::vector<size_t>>{{0}, {0}, {1, 2}, {3, 4}}));
    transaction.finish(true);

    // A step refused: the plan keeps its items as they were.
    for (int refusedAt : {2, 4}) {
        SCOPED_TRACE("refused step " + std::to_string(refusedAt));
        TemporaryFolder other;
        TransactionFixture second(other.path());
        second.prepareScene();
        auto secondInputs = second.sceneInputs;
        secondInputs.push_back(second.stage("dir/more.txt", "one more"));
        changed.clear();
        failItemsAt = refusedAt;
        RootedFileTransaction refused(second.openDestination(), second.openStaging(), TransactionFixture::kNamespace,
                                      secondInputs, second.approvalsFor(secondInputs), std::nullopt, withItems);
        EXPECT_THROW(refused.install(secondInputs), ZVPosixError);
        EXPECT_EQ(int(changed.size()), refusedAt);
        EXPECT_EQ(*rebuilt, refused.plan());
        const auto expected = refusedAt == 2 ? RootedFileTransaction::Phase::originalBackedUp
                                             : RootedFileTransaction::Phase::planned;
        for (size_t index : changed.back()) EXPECT_EQ(refused.plan().items[index].phase, expected);
    }
}

TEST_F(RootedFileTransactionTest, RefusalsLeaveTheDestinationAsItWas) {
    struct Case {
        const char* what;
        std::function<void(std::vector<RootedFileTransaction::Input>&)> arrange;
        std::function<void(RootedFileTransaction&, const std::vector<RootedFileTransaction::Input>&)> act;
        std::optional<int> error;  // else a BoundaryFailure or a cancellation, checked in act
    } cases[] = {
        {"a staged file one byte longer",
         [&](auto&) { writeFile(fixture_.stagingPath() / stagedFilePath("new.txt"), "a new file!"); }, nullptr, kEFBIG},
        {"a staged file one byte shorter",
         [&](auto&) { writeFile(fixture_.stagingPath() / stagedFilePath("new.txt"), "a new fil"); }, nullptr, kEBADMSG},
        {"a staged file with other bytes",
         [&](auto&) { writeFile(fixture_.stagingPath() / stagedFilePath("dir/inner.txt"), std::string(300000, 'j')); },
         nullptr, kEBADMSG},
        // Its verification's stamp handed over, then the file written again: it is read again.
        {"a staged file written after it was verified",
         [&](auto& inputs) {
             for (auto& input : inputs) {
                 struct stat status{};
                 if (input.directory ||
                     ::stat((fixture_.stagingPath() / stagedFilePath(input.path)).c_str(), &status) != 0)
                     continue;
                 input.verified = RootedFileTransaction::StagedStamp::fromStat(status);
             }
             writeFile(fixture_.stagingPath() / stagedFilePath("new.txt"), "a new fil!");
         },
         nullptr, kEBADMSG},
        {"a refused backup", [&](auto&) { refuse_ = [](auto step, auto&) { return step == "backup"; }; },
         [](RootedFileTransaction& t, const auto& inputs) {
             try {
                 t.install(inputs);
                 ADD_FAILURE() << "installed";
             } catch (const RootedFileTransaction::BoundaryFailure& failure) {
                 EXPECT_THROW(std::rethrow_exception(failure.inner()), Refusal);
             }
         },
         std::nullopt},
        {"a refused installation of a later item",
         [&](auto&) { refuse_ = [](auto step, auto& path) { return step == "install" && path == "dir/inner.txt"; }; },
         [](RootedFileTransaction& t, const auto& inputs) {
             EXPECT_THROW(t.install(inputs), RootedFileTransaction::BoundaryFailure);
             // Committing now would delete originals of items that were never replaced.
             EXPECT_EQ(posixErrorOf([&] { t.finish(true); }), 22);
         },
         std::nullopt},
        {"a plan that cannot be stored midway (a new file placed, its record refused)", [&](auto&) { failPersistAt_ = 5; }, nullptr, kEIO},
        {"the copies and folders not stored", [&](auto&) { failPersistAt_ = 2; }, nullptr, kEIO},
        {"a cancellation while copying", [&](auto&) { cancelAfter_ = 1; },
         [](RootedFileTransaction& t, const auto& inputs) { EXPECT_THROW(t.install(inputs), ZVUserCancelledError); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder temp;
        TransactionFixture fixture(temp.path());
        std::swap(fixture_, fixture);
        journal_ = fixture_.makeJournal();
        fixture_.prepareScene();
        auto inputs = fixture_.sceneInputs;
        const auto before = snapshotOf(fixture_.destination());
        refuse_ = nullptr;
        failPersistAt_ = 0;
        cancelAfter_ = -1;
        cancelChecks_ = 0;
        persists_ = 0;

        auto transaction = begin(inputs);
        c.arrange(inputs);
        if (c.act) {
            c.act(*transaction, inputs);
        } else {
            EXPECT_EQ(posixErrorOf([&] { transaction->install(inputs); }), c.error);
        }
        failPersistAt_ = 0;
        refuse_ = nullptr;
        transaction->restore();
        transaction->finish(false);
        EXPECT_EQ(snapshotOf(fixture_.destination()), before);
        EXPECT_TRUE(transactionFolders().empty());
        EXPECT_TRUE(testing::retirementNamespacesEmpty(fixture_.destination()));
        // A rolled-back plan is never installed again.
        EXPECT_EQ(posixErrorOf([&] { transaction->install(inputs); }), kEINVAL);
        std::swap(fixture_, fixture);
    }
}

TEST_F(RootedFileTransactionTest, RollbackAndFinishOrder) {
    fixture_.prepareScene();
    auto inputs = fixture_.sceneInputs;
    const auto before = snapshotOf(fixture_.destination());

    // Never started: every path is checked, every item marked restored, nothing made.
    auto untouched = begin(inputs);
    EXPECT_EQ(posixErrorOf([&] { untouched->finish(false); }), kEINVAL);
    untouched->restore();
    for (const auto& item : untouched->plan().items) EXPECT_EQ(item.phase, Phase::originalRestored);
    const int persistsAfterRestore = persists_;
    untouched->restore();  // returns at once
    EXPECT_EQ(persists_, persistsAfterRestore);
    untouched->finish(false);
    EXPECT_EQ(snapshotOf(fixture_.destination()), before);

    // Installed, then rolled back from a resumed plan as after a restart.
    auto installed = begin(inputs);
    installed->install(inputs);
    auto resumed = resume(inputs);
    EXPECT_EQ(posixErrorOf([&] { resumed->finish(false); }), kEINVAL);
    EXPECT_EQ(posixErrorOf([&] { resumed->install(inputs); }), kEEXIST);
    resumed->restore();
    resumed->finish(false);
    EXPECT_EQ(snapshotOf(fixture_.destination()), before);
    EXPECT_TRUE(transactionFolders().empty());

    // The staged files still hold what arrived: the commit run again installs them.
    auto again = begin(inputs);
    again->install(inputs);
    again->finish(true);
    EXPECT_EQ(readFile(fixture_.destination() / "new.txt"), "a new file");
    EXPECT_EQ(readFile(fixture_.destination() / "dir/inner.txt"), std::string(300000, 'i'));
}

}  // namespace
}  // namespace corvessa
