// Transfers that go wrong on the way, across the real link: content corrupted in staging or
// rewritten at the source fails verification, a truncated or deleted source ends the transfer
// with its reason, and in every case the destination keeps its original item, file and inode,
// and staging is released. A staging folder replaced during the commit is left alone and
// reported as a deferred clean-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/storage/ZVRootedPaths.h"
#include "TransferTestSupport.h"
#include "common/Hex.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Role = ZVMacFileRole;
using Type = ZVFileMessageType;
using S = ZVMacTransferState;

constexpr uint64_t kFileBytes = 3 * kTransferChunkBytes + 5;

std::string conflictLine(const ZVBytes& id, int index, int decision, bool all) {
    return "ZV_FILE_CONTROL conflict " + hexStringFromData(id) + " " + std::to_string(index) + " " +
           std::to_string(decision) + " " + (all ? "1" : "0");
}

void setSecond(const std::string& path, int64_t second) {
    struct timespec times[2] = {{second, 0}, {second, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct Corruption {
    const char* name;
    // What is held back until the damage is done: chunks past the first at the receiver, or the
    // accept at the sender (so that no chunk was read yet).
    bool holdChunks;
    void (*damage)(const std::string& source, const std::string& staged);
    uint32_t senderReason, receiverReason;
};

class TransferCorruption : public ::testing::TestWithParam<Corruption> {};

TEST_P(TransferCorruption, EndsWithItsReasonAndChangesNothing) {
    const Corruption c = GetParam();
    std::atomic<bool> held{true};  // outlives the pair, whose receive loops read it
    TransferPair transfer;
    const std::string source = transfer.home(Role::controller) + "/doc.bin";
    const std::string destination = transfer.home(Role::host) + "/Documents";
    fs::create_directories(destination);
    writeRandomFile(source, kFileBytes, 7);
    setSecond(source, 1'600'000'000);
    writeFile(destination + "/doc.bin", "the original");
    const ino_t originalInode = inodeOf(destination + "/doc.bin");

    auto& host = transfer.host();
    auto& controller = transfer.controller();
    if (c.holdChunks)
        host.setDeliveryFilter([&](const ZVFileMessage& m) { return !held || m.type != Type::chunk || m.sequence == 0; });
    else
        controller.setDeliveryFilter([&](const ZVFileMessage& m) { return !held || m.type != Type::accept; });

    auto id = controller.bridge()->startOutgoingTransfer({source}, destination, false);
    ASSERT_TRUE(id);
    // The host finds the original and asks; the controller's parent answers: replace.
    ASSERT_TRUE(controller.waitUntil([&] { return !controller.conflicts().empty(); }));
    ASSERT_TRUE(controller.bridge()->submitFileControlCommand(conflictLine(*id, 0, 1, false)));

    const std::string staged = transfer.stagingRoot(Role::host) + "/" + host.bridge()->transferKey(*id) + "/" + stagedFilePath("doc.bin");
    if (c.holdChunks) {
        ASSERT_TRUE(controller.waitUntil([&] {
            auto progress = controller.progress();
            return !progress.empty() && progress.back().completedBytes >= kTransferChunkBytes;
        }));
    } else {
        ASSERT_TRUE(host.waitUntil([&] {
            for (const auto& message : host.sentFor(*id))
                if (message.type == Type::accept) return true;
            return false;
        }));
    }
    c.damage(source, staged);
    held = false;

    ASSERT_TRUE(controller.waitForState(*id, S::failed));
    ASSERT_TRUE(host.waitForState(*id, S::failed));
    EXPECT_EQ(controller.progress().back().reason, c.senderReason);
    EXPECT_TRUE(host.waitUntil([&] {
        auto progress = host.progress();
        return !progress.empty() && progress.back().reason == c.receiverReason && transfer.stagedFolders(Role::host).empty();
    })) << host.progress().back().reason;
    EXPECT_EQ(readFile(destination + "/doc.bin"), "the original");
    EXPECT_EQ(inodeOf(destination + "/doc.bin"), originalInode);
    EXPECT_EQ(std::distance(fs::directory_iterator(destination), fs::directory_iterator()), 1);
    EXPECT_TRUE(transactionFoldersBelow(destination).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Damage, TransferCorruption,
    ::testing::Values(
        Corruption{"StagedPartAltered", true,
                   [](const std::string&, const std::string& staged) {
                       int file = ::open(staged.c_str(), O_WRONLY);
                       char byte = 'X';
                       ASSERT_EQ(::pwrite(file, &byte, 1, 0), 1);
                       ::close(file);
                   },
                   12, 12},
        Corruption{"SourceRewrittenWithSameSizeAndTime", false,
                   [](const std::string& source, const std::string&) {
                       writeRandomFile(source, kFileBytes, 8);
                       setSecond(source, 1'600'000'000);
                   },
                   12, 12},
        Corruption{"SourceTruncated", false,
                   [](const std::string& source, const std::string&) { ASSERT_EQ(::truncate(source.c_str(), 10), 0); },
                   13, 13},
        Corruption{"SourceDeleted", false, [](const std::string& source, const std::string&) { fs::remove(source); },
                   5, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransferCleanup, AReplacedStagingFolderIsLeftAndReported) {
    TransferPair transfer;
    const std::string source = transfer.home(Role::controller) + "/note.txt";
    const std::string destination = transfer.home(Role::host) + "/Documents";
    fs::create_directories(destination);
    writeFile(source, "note");
    std::string moved;
    transfer.boundary = [&](Role role, const std::string& step, const std::string&) {
        if (role != Role::host || step != "install" || !moved.empty()) return;
        // The staged copies are taken by now; another folder takes the staging folder's name.
        auto staging = transfer.stagedFolders(Role::host);
        ASSERT_EQ(staging.size(), 1u);
        std::string path = transfer.stagingRoot(Role::host) + "/" + staging[0];
        moved = path + ".aside";
        fs::rename(path, moved);
        fs::create_directory(path);
    };
    auto id = transfer.controller().bridge()->startOutgoingTransfer({source}, destination, false);
    ASSERT_TRUE(id);
    ASSERT_TRUE(transfer.host().waitForState(*id, S::completed));
    ASSERT_TRUE(transfer.controller().waitForState(*id, S::completed));
    EXPECT_EQ(readFile(destination + "/note.txt"), "note");
    ASSERT_TRUE(transfer.host().waitUntil([&] { return !transfer.host().deferrals().empty(); }));
    auto deferral = transfer.host().deferrals().front();
    EXPECT_EQ(deferral.eventJSON(), R"({"type":"file-cleanup-deferred","transferId":")" + hexStringFromData(*id) +
                                        R"(","stage":"staging","error":70})");
    // The folder that is not the transfer's own is not touched.
    EXPECT_EQ(transfer.stagedFolders(Role::host).size(), 2u);
}

// Items dropped from another application are offered with a word back: once, whether the offer
// reached the host (its accept, long before the copy ends) or not (refused: no such folder).
TEST(TransferDroppedOffer, IsSettledByTheHostsAcceptOrItsRefusal) {
    struct Case {
        const char* what;
        bool folderExists;
        bool reached;
    };
    for (const Case& c : {Case{"accepted", true, true}, Case{"refused", false, false}}) {
        SCOPED_TRACE(c.what);
        TransferPair transfer;
        const std::string source = transfer.home(Role::controller) + "/dropped.bin";
        const std::string destination = transfer.home(Role::host) + "/Inbox";
        if (c.folderExists) fs::create_directories(destination);
        writeRandomFile(source, kFileBytes, 3);
        auto& controller = transfer.controller();
        std::mutex lock;
        std::vector<bool> heard;
        ASSERT_TRUE(controller.bridge()->offerLocalItems({source}, destination, false, [&](bool reached) {
            std::lock_guard<std::mutex> guard(lock);
            heard.push_back(reached);
        }));
        ASSERT_TRUE(controller.waitUntil([&] {
            auto progress = controller.progress();
            return !progress.empty() && (progress.back().state == S::completed || progress.back().state == S::failed ||
                                         progress.back().state == S::cancelled);
        }));
        EXPECT_EQ(controller.progress().back().state, c.reached ? S::completed : S::failed);
        // Told after the state is shown.
        EXPECT_TRUE(controller.waitUntil([&] {
            std::lock_guard<std::mutex> guard(lock);
            return !heard.empty();
        }));
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(heard, std::vector<bool>{c.reached});
    }
}

}  // namespace
}  // namespace corvessa
