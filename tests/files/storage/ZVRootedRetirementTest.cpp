#include "files/storage/ZVRootedRetirement.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "StorageTestSupport.h"
#include "files/storage/ZVStorageError.h"
#include "platform/Uuid.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using testing::identityOf;
using testing::permissionsOf;
using testing::posixErrorOf;
using testing::TemporaryFolder;
using testing::treeOf;
using testing::writeFile;

constexpr int kESTALE = 70, kENOTEMPTY = 66, kEPERM = 1;

struct SimulatedCrash : std::runtime_error {
    SimulatedCrash() : std::runtime_error("crash") {}
};

// The durable state kept in memory; a persist can be made to fail before or after it stores.
struct StateStore {
    std::optional<ZVBytes> bytes;
    int persists = 0;
    int failAt = 0;  // 1-based persist call that fails; 0: none
    bool storeBeforeFailing = false;

    ZVRootedRetirement::State state() const { return ZVRootedRetirement::State::decode(*bytes); }
};

class ZVRootedRetirementTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp_ / "root/folder/inner");
        fs::create_directories(temp_ / "lease");
        fs::create_directories(temp_ / "outside");
        writeFile(temp_ / "root/file", "file");
        writeFile(temp_ / "root/folder/inner/leaf", "leaf");
        fs::create_symlink(temp_ / "outside", temp_ / "root/folder/link");
        writeFile(temp_ / "outside/keep", "keep");
    }

    ZVRootedDirectory::Pointer openRoot() { return ZVRootedDirectory::openAbsolutePath((temp_ / "root").string(), false); }

    std::unique_ptr<ZVRootedRetirement> make(ZVRootedDirectory::Pointer root = nullptr) {
        if (!root) root = openRoot();
        auto lease = ZVRootedDirectory::openAbsolutePath((temp_ / "lease").string(), false);
        StateStore* store = &store_;
        return std::make_unique<ZVRootedRetirement>(
            root, [store] { return store->bytes; },
            [store](const ZVBytes& bytes) {
                ++store->persists;
                if (store->persists == store->failAt) {
                    if (store->storeBeforeFailing) store->bytes = bytes;
                    throw SimulatedCrash();
                }
                store->bytes = bytes;
            },
            [lease] { return std::make_unique<ZVRootedLease>(lease); });
    }

    fs::path namespaceFolder() { return temp_ / "root" / store_.state().namespaceName; }

    std::vector<std::string> namespaceFoldersInRoot() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temp_ / "root")) {
            std::string name = entry.path().filename().string();
            if (name.rfind(".zelvane-retired-", 0) == 0) names.push_back(name);
        }
        return names;
    }

    TemporaryFolder temp_;
    StateStore store_;
};

TEST_F(ZVRootedRetirementTest, RetiresOnlyTheExpectedEntriesThroughAPrivateNamespace) {
    auto retirement = make();
    // Nothing retired yet: nothing is stored and no folder is made.
    EXPECT_FALSE(store_.bytes);
    EXPECT_TRUE(namespaceFoldersInRoot().empty());
    retirement->sweep();
    EXPECT_EQ(store_.persists, 0);

    auto root = retirement->root();
    const auto fileIdentity = *identityOf(temp_ / "root/file");
    const auto folderIdentity = *identityOf(temp_ / "root/folder");
    // An entry that is not the expected one is never touched and nothing is recorded.
    EXPECT_EQ(posixErrorOf([&] { retirement->retireEntry(root, "file", folderIdentity, false); }), kESTALE);
    EXPECT_EQ(posixErrorOf([&] { retirement->retireEntry(root, "missing", fileIdentity, false); }), kESTALE);
    EXPECT_EQ(store_.persists, 0);
    EXPECT_TRUE(namespaceFoldersInRoot().empty());
    EXPECT_TRUE(fs::exists(temp_ / "root/file"));

    retirement->retireEntry(root, "file", fileIdentity, false);
    const auto state = store_.state();
    EXPECT_EQ(state.namespaceName.rfind(".zelvane-retired-", 0), 0u);
    EXPECT_TRUE(platform::parseUuid(state.namespaceName.substr(17)));
    EXPECT_EQ(state.identity, identityOf(namespaceFolder()));
    EXPECT_EQ(permissionsOf(namespaceFolder()), 0700u);
    retirement->retireEntry(root, "folder", folderIdentity, true);
    EXPECT_FALSE(fs::exists(temp_ / "root/file"));
    EXPECT_FALSE(fs::exists(temp_ / "root/folder"));
    EXPECT_TRUE(treeOf(namespaceFolder()).empty());
    EXPECT_TRUE(store_.state().reservations.empty());
    EXPECT_EQ(testing::readFile(temp_ / "outside/keep"), "keep");  // the link inside was not followed

    // A later retirement of the same root reuses the namespace.
    auto again = make();
    EXPECT_EQ(store_.state().namespaceName, state.namespaceName);
}

TEST_F(ZVRootedRetirementTest, ASweepFinishesWhatAnInterruptedRetirementLeft) {
    struct Case {
        int failAt;
        bool storeBeforeFailing;
        bool entryRemains;
    } cases[] = {
        {1, false, true},   // the reservation was never stored: nothing happened
        {1, true, true},    // reserved, then stopped before the move: the entry stays
        {2, false, false},  // deleted, the reservation still recorded
        {2, true, false},   // everything done, the error came last
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "persist " << c.failAt << (c.storeBeforeFailing ? " after" : " before"));
        writeFile(temp_ / "root/victim", "victim");
        writeFile(temp_ / "root/first", "first");
        const auto identity = *identityOf(temp_ / "root/victim");
        {
            auto retirement = make();
            // A first entry puts the namespace in use; the victim's retirement is then interrupted.
            retirement->retireEntry(retirement->root(), "first", *identityOf(temp_ / "root/first"), false);
            store_.persists = 0;
            store_.failAt = c.failAt;
            store_.storeBeforeFailing = c.storeBeforeFailing;
            EXPECT_THROW(retirement->retireEntry(retirement->root(), "victim", identity, false), SimulatedCrash);
            store_.failAt = 0;
        }
        auto recovered = make();  // as a fresh process would
        recovered->sweep();
        EXPECT_TRUE(store_.state().reservations.empty());
        EXPECT_TRUE(treeOf(namespaceFolder()).empty());
        EXPECT_EQ(fs::exists(temp_ / "root/victim"), c.entryRemains);
        recovered.reset();
        EXPECT_TRUE(namespaceFoldersInRoot().empty());
        fs::remove(temp_ / "root/victim");
    }
}

TEST_F(ZVRootedRetirementTest, AStuckReservationWaitsForTheNextSweepAndStrangersAreLeftAlone) {
    auto retirement = make();
    // Not recursive: the folder moves into the namespace, but its deletion fails.
    EXPECT_EQ(posixErrorOf([&] {
                  retirement->retireEntry(retirement->root(), "folder", *identityOf(temp_ / "root/folder"), false);
              }),
              kENOTEMPTY);
    ASSERT_EQ(store_.state().reservations.size(), 1u);
    const std::string key = store_.state().reservations.begin()->first;
    EXPECT_TRUE(fs::exists(namespaceFolder() / key / "inner/leaf"));

    writeFile(namespaceFolder() / "stranger", "not reserved");
    writeFile(temp_ / "root/file2", "two");
    // Neither the stuck reservation nor the stranger stops other work.
    EXPECT_NO_THROW(retirement->sweep());
    EXPECT_NO_THROW(retirement->retireEntry(retirement->root(), "file2", *identityOf(temp_ / "root/file2"), false));
    EXPECT_EQ(store_.state().reservations.size(), 1u);
    EXPECT_TRUE(fs::exists(namespaceFolder() / "stranger"));

    fs::remove_all(namespaceFolder() / key / "inner");
    fs::remove(namespaceFolder() / key / "link");
    retirement->sweep();
    EXPECT_TRUE(store_.state().reservations.empty());
    EXPECT_EQ(treeOf(namespaceFolder()), std::vector<std::string>{"stranger"});
}

TEST_F(ZVRootedRetirementTest, ConstructionRepairsOrRefusesStoredStates) {
    writeFile(temp_ / "root/file2", "two");
    writeFile(temp_ / "root/file3", "three");
    auto first = make();
    first->retireEntry(first->root(), "file", *identityOf(temp_ / "root/file"), false);
    const auto original = store_.state();
    // Something of the user's in the namespace keeps its folder when the namespace is given up.
    writeFile(temp_ / "root" / original.namespaceName / "mine", "mine");
    first.reset();
    EXPECT_EQ(store_.state(), original);

    // A namespace that was stored but never recorded as made becomes an orphan once the next
    // namespace is made.
    auto unrecorded = original;
    unrecorded.identity.reset();
    store_.bytes = unrecorded.encode();
    auto second = make();
    EXPECT_EQ(store_.state(), unrecorded);
    second->retireEntry(second->root(), "file2", *identityOf(temp_ / "root/file2"), false);
    auto repaired = store_.state();
    EXPECT_NE(repaired.namespaceName, original.namespaceName);
    EXPECT_EQ(repaired.orphans, std::vector<std::string>{original.namespaceName});
    EXPECT_TRUE(fs::is_directory(temp_ / "root" / repaired.namespaceName));
    EXPECT_EQ(testing::readFile(temp_ / "root" / original.namespaceName / "mine"), "mine");

    // Another version is refused.
    auto future = repaired;
    future.version = 2;
    store_.bytes = future.encode();
    EXPECT_EQ(posixErrorOf([&] { make(); }), kESTALE);

    // A namespace folder that is not private is refused.
    store_.bytes = repaired.encode();
    ASSERT_EQ(::chmod((temp_ / "root" / repaired.namespaceName).c_str(), 0755), 0);
    EXPECT_EQ(posixErrorOf([&] { make(); }), kEPERM);
    ASSERT_EQ(::chmod((temp_ / "root" / repaired.namespaceName).c_str(), 0700), 0);

    // A stored state of a root that was moved or replaced is replaced, its reservations given up.
    auto moved = repaired;
    moved.root.path = "/elsewhere";
    moved.reservations.emplace(platform::newUuidText(),
                               ZVRootedRetirement::Reservation{moved.root, "x", *identityOf(temp_ / "root/file"), false});
    store_.bytes = moved.encode();
    make()->retireEntry(openRoot(), "file3", *identityOf(temp_ / "root/file3"), false);
    EXPECT_NE(store_.state().namespaceName, repaired.namespaceName);
    EXPECT_TRUE(store_.state().reservations.empty());
    EXPECT_EQ(store_.state().root.path, (temp_ / "root").string());
}

TEST_F(ZVRootedRetirementTest, TheNamespaceFolderGoesOnceNothingNeedsItAndACrashBetweenTheStepsRecovers) {
    enum class Stop { none, beforeGivingUpIsStored, afterGivingUpIsStored };
    struct Case {
        const char* what;
        bool usersFileInside;
        Stop stop;
    } cases[] = {
        {"a replace: the retired copy is deleted, then its folder", false, Stop::none},
        {"a user's file in the folder keeps it", true, Stop::none},
        {"stopped before the namespace was given up", false, Stop::beforeGivingUpIsStored},
        {"stopped after it was given up, before the folder went", false, Stop::afterGivingUpIsStored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store_ = {};
        writeFile(temp_ / "root/replaced", "the original");
        auto retirement = make();
        retirement->retireEntry(retirement->root(), "replaced", *identityOf(temp_ / "root/replaced"), false);
        const auto before = store_.state();
        EXPECT_FALSE(fs::exists(temp_ / "root/replaced"));
        if (c.usersFileInside) writeFile(namespaceFolder() / "users-file", "mine");
        if (c.stop != Stop::none) {
            store_.failAt = store_.persists + 1;  // the persist that gives the namespace up
            store_.storeBeforeFailing = c.stop == Stop::afterGivingUpIsStored;
        }
        retirement.reset();
        store_.failAt = 0;

        if (c.usersFileInside) {
            // Never deleted, and the namespace stays in use rather than being replaced.
            EXPECT_EQ(namespaceFoldersInRoot(), std::vector<std::string>{before.namespaceName});
            EXPECT_EQ(testing::readFile(temp_ / "root" / before.namespaceName / "users-file"), "mine");
            EXPECT_EQ(store_.state(), before);
            auto later = make();
            EXPECT_EQ(store_.state().namespaceName, before.namespaceName);
            later.reset();
            fs::remove_all(temp_ / "root" / before.namespaceName);
            continue;
        }
        if (c.stop == Stop::none) {
            EXPECT_TRUE(namespaceFoldersInRoot().empty());
        } else {
            EXPECT_EQ(namespaceFoldersInRoot(), std::vector<std::string>{before.namespaceName});
            EXPECT_TRUE(fs::is_empty(temp_ / "root" / before.namespaceName));
        }

        // Recovery, as a fresh process would: the next retirement of the root works and, once
        // it ends, no namespace folder and no orphan is left.
        writeFile(temp_ / "root/replaced", "again");
        auto recovered = make();
        recovered->sweep();
        recovered->retireEntry(recovered->root(), "replaced", *identityOf(temp_ / "root/replaced"), false);
        recovered.reset();
        EXPECT_TRUE(namespaceFoldersInRoot().empty());
        EXPECT_TRUE(store_.state().orphans.empty());
        EXPECT_TRUE(store_.state().reservations.empty());
        EXPECT_FALSE(store_.state().identity);
    }
}

TEST_F(ZVRootedRetirementTest, TwoRetirementsOfOneRootOutliveEachOther) {
    // One ending gives the shared namespace up; the other, still working, takes a new one.
    auto first = make();
    first->retireEntry(first->root(), "file", *identityOf(temp_ / "root/file"), false);
    auto second = make();
    EXPECT_EQ(second->directory()->identity(), first->directory()->identity());
    writeFile(temp_ / "root/one", "one");
    first.reset();
    EXPECT_TRUE(namespaceFoldersInRoot().empty());
    second->retireEntry(second->root(), "one", *identityOf(temp_ / "root/one"), false);
    EXPECT_FALSE(fs::exists(temp_ / "root/one"));
    second.reset();
    EXPECT_TRUE(namespaceFoldersInRoot().empty());
    EXPECT_TRUE(store_.state().orphans.empty());
}

TEST_F(ZVRootedRetirementTest, ALostStateStopsTheRetirementThatUsedIt) {
    writeFile(temp_ / "root/first", "first");
    auto retirement = make();
    retirement->retireEntry(retirement->root(), "first", *identityOf(temp_ / "root/first"), false);
    store_.bytes.reset();
    EXPECT_EQ(posixErrorOf([&] { retirement->sweep(); }), kESTALE);
    EXPECT_EQ(posixErrorOf([&] {
                  retirement->retireEntry(retirement->root(), "file", *identityOf(temp_ / "root/file"), false);
              }),
              kESTALE);
    EXPECT_TRUE(fs::exists(temp_ / "root/file"));
}

}  // namespace
}  // namespace corvessa
