// The parent's control of transfers across the real link: pause, resume, cancel and retry lines
// act on both sides; destination conflicts are settled by the controller's parent (keep both,
// replace, skip, cancel, with and without apply-to-all), the controller's refusal of decisions
// and the repeat of a decision.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "TransferTestSupport.h"
#include "common/Hex.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Role = ZVMacFileRole;
using Type = ZVFileMessageType;
using S = ZVMacTransferState;

std::string controlLine(const std::string& action, const ZVBytes& id) {
    return "ZV_FILE_CONTROL " + action + " " + hexStringFromData(id);
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string relative = fs::relative(entry.path(), folder);
        if (relative.rfind(".zelvane-retired-", 0) == 0) continue;
        names.insert(relative);
    }
    return names;
}

class TransferControl : public ::testing::Test {
protected:
    TransferControl() {
        fs::create_directories(destination());
        writeRandomFile(source(), 4 * kTransferChunkBytes, 11);
    }
    std::string source() const { return transfer.home(Role::controller) + "/big.bin"; }
    std::string destination() const { return transfer.home(Role::host) + "/Documents"; }
    // Holds chunks after the first at the host until released.
    void holdChunks() {
        transfer.host().setDeliveryFilter(
            [this](const ZVFileMessage& m) { return !held || m.type != Type::chunk || m.sequence == 0; });
    }
    bool firstChunkAcknowledged() {
        return transfer.controller().waitUntil([&] {
            auto progress = transfer.controller().progress();
            return !progress.empty() && progress.back().completedBytes >= kTransferChunkBytes;
        });
    }

    std::atomic<bool> held{true};  // outlives the pair, whose receive loops read it
    TransferPair transfer;
};

TEST_F(TransferControl, PauseOnOneSideResumeOnTheOther) {
    // More than the data channel queues, so the sender is still sending when the pause comes.
    writeRandomFile(source(), 40 * kTransferChunkBytes, 12);
    holdChunks();
    auto id = transfer.controller().bridge()->startOutgoingTransfer({source()}, destination(), false);
    ASSERT_TRUE(id);
    ASSERT_TRUE(firstChunkAcknowledged());
    ASSERT_TRUE(transfer.host().bridge()->submitFileControlCommand(controlLine("pause", *id)));
    ASSERT_TRUE(transfer.host().waitForState(*id, S::paused));
    ASSERT_TRUE(transfer.controller().waitForState(*id, S::paused));
    // Chunks already on the way are still taken while paused.
    held = false;
    ASSERT_TRUE(transfer.controller().bridge()->submitFileControlCommand(controlLine("resume", *id)));
    ASSERT_TRUE(transfer.host().waitForState(*id, S::completed));
    ASSERT_TRUE(transfer.controller().waitForState(*id, S::completed));
    EXPECT_EQ(sha256Hex(destination() + "/big.bin"), sha256Hex(source()));
    auto controllerStates = foldedStates(transfer.controller().statesOf(*id));
    EXPECT_EQ(std::count(controllerStates.begin(), controllerStates.end(), S::paused), 1);
    // A second resume finds nothing paused.
    EXPECT_FALSE(transfer.controller().bridge()->resumeTransfer(*id));
}

TEST_F(TransferControl, CancelEndsBothSidesAndRetryStartsAgain) {
    holdChunks();
    auto id = transfer.controller().bridge()->startOutgoingTransfer({source()}, destination(), false);
    ASSERT_TRUE(id);
    ASSERT_TRUE(firstChunkAcknowledged());
    ASSERT_TRUE(transfer.controller().bridge()->submitFileControlCommand(controlLine("cancel", *id)));
    ASSERT_TRUE(transfer.controller().waitForState(*id, S::cancelled));
    ASSERT_TRUE(transfer.host().waitForState(*id, S::cancelled));
    EXPECT_TRUE(transfer.host().waitUntil([&] { return transfer.stagedFolders(Role::host).empty(); }));
    EXPECT_TRUE(fs::is_empty(destination()));
    // Cancelled once, it is not cancelled again.
    EXPECT_FALSE(transfer.controller().bridge()->cancelTransfer(*id));

    held = false;
    ASSERT_TRUE(transfer.controller().bridge()->submitFileControlCommand(controlLine("retry", *id)));
    ASSERT_TRUE(transfer.controller().waitUntil([&] {
        for (const auto& item : transfer.controller().progress())
            if (item.transferID != *id && item.state == S::completed) return true;
        return false;
    }));
    EXPECT_EQ(sha256Hex(destination() + "/big.bin"), sha256Hex(source()));
    EXPECT_FALSE(transfer.controller().bridge()->retryRecords.lookup(transfer.controller().bridge()->transferKey(*id)));
}

TEST_F(TransferControl, TheReceiverCancels) {
    holdChunks();
    auto id = transfer.controller().bridge()->startOutgoingTransfer({source()}, destination(), false);
    ASSERT_TRUE(id);
    ASSERT_TRUE(firstChunkAcknowledged());
    ASSERT_TRUE(transfer.host().bridge()->submitFileControlCommand(controlLine("cancel", *id)));
    ASSERT_TRUE(transfer.host().waitForState(*id, S::cancelled));
    ASSERT_TRUE(transfer.controller().waitForState(*id, S::cancelled));
    EXPECT_TRUE(transfer.host().waitUntil([&] { return transfer.stagedFolders(Role::host).empty(); }));
    EXPECT_TRUE(fs::is_empty(destination()));
}

// The destination holds photo.jpg and a folder Data; the offer brings both and notes.txt.
struct ConflictCase {
    const char* name;
    std::vector<std::pair<int, bool>> decisions;  // what the parent answers, conflict by conflict
    size_t reported;                              // conflicts the controller's parent sees
    bool cancelled;
    std::set<std::string> after;                  // below the destination
    std::string photo;                            // photo.jpg afterwards
};

class TransferConflicts : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(TransferConflicts, SettledAsDecided) {
    const ConflictCase c = GetParam();
    TransferPair transfer;
    const std::string source = transfer.home(Role::controller) + "/Pictures";
    const std::string destination = transfer.home(Role::host) + "/Documents";
    fs::create_directories(source + "/Data");
    fs::create_directories(destination + "/Data");
    writeFile(source + "/photo.jpg", "new photo");
    writeFile(source + "/Data/a.txt", "a");
    writeFile(source + "/notes.txt", "notes");
    writeFile(destination + "/photo.jpg", "old photo");
    writeFile(destination + "/Data/keep.txt", "keep");

    auto& controller = transfer.controller();
    auto id = controller.bridge()->startOutgoingTransfer({source + "/photo.jpg", source + "/Data", source + "/notes.txt"},
                                                         destination, false);
    ASSERT_TRUE(id);
    for (size_t i = 0; i < c.decisions.size(); ++i) {
        ASSERT_TRUE(controller.waitUntil([&] { return controller.conflicts().size() > i; }));
        auto conflict = controller.conflicts()[i];
        auto [decision, all] = c.decisions[i];
        ASSERT_TRUE(controller.bridge()->submitFileControlCommand(
            "ZV_FILE_CONTROL conflict " + hexStringFromData(*id) + " " + std::to_string(conflict.entryIndex) + " " +
            std::to_string(decision) + " " + (all ? "1" : "0")));
    }
    const S ending = c.cancelled ? S::cancelled : S::completed;
    ASSERT_TRUE(controller.waitForState(*id, ending));
    ASSERT_TRUE(transfer.host().waitForState(*id, ending));
    EXPECT_EQ(controller.conflicts().size(), c.reported);
    EXPECT_EQ(namesIn(destination), c.after);
    EXPECT_EQ(readFile(destination + "/photo.jpg"), c.photo);
    EXPECT_TRUE(transfer.host().waitUntil([&] { return transfer.stagedFolders(Role::host).empty(); }));

    // The first report, as the parent reads it.
    auto first = controller.conflicts().front();
    EXPECT_EQ(first.entryIndex, 0);
    std::string escaped;
    for (char ch : destination + "/photo.jpg") escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
    EXPECT_EQ(first.eventJSON(), R"({"entryIndex":0,"path":")" + escaped + R"(","transferId":")" +
                                     hexStringFromData(*id) + R"(","type":"file-conflict"})");
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, TransferConflicts,
    ::testing::Values(
        ConflictCase{"KeepBothEach", {{2, false}, {2, false}}, 2, false,
                     {"photo.jpg", "photo (2).jpg", "Data", "Data/keep.txt", "Data (2)", "Data (2)/a.txt", "notes.txt"},
                     "old photo"},
        ConflictCase{"KeepBothForAll", {{2, true}}, 1, false,
                     {"photo.jpg", "photo (2).jpg", "Data", "Data/keep.txt", "Data (2)", "Data (2)/a.txt", "notes.txt"},
                     "old photo"},
        ConflictCase{"ReplaceForAll", {{1, true}}, 1, false,
                     {"photo.jpg", "Data", "Data/keep.txt", "Data/a.txt", "notes.txt"}, "new photo"},
        ConflictCase{"SkipEach", {{3, false}, {3, false}}, 2, false, {"photo.jpg", "Data", "Data/keep.txt", "notes.txt"},
                     "old photo"},
        // Skip for all is still asked entry by entry; the sender answers the later ones itself.
        ConflictCase{"SkipForAll", {{3, true}}, 1, false, {"photo.jpg", "Data", "Data/keep.txt", "notes.txt"}, "old photo"},
        ConflictCase{"Cancel", {{4, false}}, 1, true, {"photo.jpg", "Data", "Data/keep.txt"}, "old photo"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvessa
