// A drop between two bridges over real reliable channels on loopback: the controller exports,
// the host rebuilds the items in its staging folder, its drop takes them, and the one answer
// ends the export on the controller.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "TransferTestSupport.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;

class DragLoopback : public ::testing::Test {
public:
    struct Dropped {
        std::mutex mutex;
        int32_t x = 0;
        int32_t y = 0;
        std::vector<std::string> names;
        ZVFileReason answer = ZVFileReason::none;
        ZVFileReason check = ZVFileReason::none;
    };

    DragLoopback() {
        for (auto side : {"host", "controller"}) fs::create_directories(folder / side);
        fs::create_directories(placed());
    }
    std::string home(const std::string& side) const { return folder / side; }
    std::string placed() const { return folder / "placed"; }

    FileSessionPair& pair() {
        if (!pair_) {
            FileSessionPair::Options options;
            options.hostFilesystem = std::make_shared<ZVMacFileSystem>(home("host"), "/", "/nonexistent");
            options.controllerFilesystem = std::make_shared<ZVMacFileSystem>(home("controller"), "/", "/nonexistent");
            auto dropped = dropped_;
            std::string target = placed();
            options.configure = [this, dropped, target](ZVMacFileRole role, ZVMacFileBridge::Configuration& configuration) {
                bool host = role == ZVMacFileRole::host;
                configureHome(configuration, home(host ? "host" : "controller"), host ? "controller-1" : "host-1");
                if (!host) return;
                configuration.drop = [dropped, target](int32_t x, int32_t y, const std::vector<std::string>& roots) {
                    std::lock_guard<std::mutex> guard(dropped->mutex);
                    dropped->x = x;
                    dropped->y = y;
                    for (auto& root : roots) {
                        std::string name = fs::path(root).filename();
                        fs::rename(root, target + "/" + name);
                        dropped->names.push_back(name);
                    }
                    return dropped->answer;
                };
                configuration.dropCheck = [dropped](int32_t, int32_t, const std::vector<std::string>&) {
                    std::lock_guard<std::mutex> guard(dropped->mutex);
                    return dropped->check;
                };
            };
            pair_ = std::make_unique<FileSessionPair>(options);
        }
        return *pair_;
    }
    std::vector<std::string> drags(const std::string& side) const {
        std::vector<std::string> names;
        std::string staging = home(side) + "/.cache/Corvessa/transfers";
        if (!fs::exists(staging)) return names;
        for (auto& entry : fs::directory_iterator(staging))
            if (entry.path().filename().string().rfind("drag-", 0) == 0) names.push_back(entry.path().filename());
        return names;
    }
    // The latest export's.
    ZVBytes exportID() {
        ZVBytes id;
        for (auto& message : pair().controller().sent())
            if (message.type == ZVFileMessageType::dragExportBegin) id = message.transferID;
        return id;
    }

    TemporaryFolder folder;
    std::shared_ptr<Dropped> dropped_ = std::make_shared<Dropped>();
    std::unique_ptr<FileSessionPair> pair_;
};

TEST_F(DragLoopback, DroppedItemsArriveWholeAndTheExportCompletes) {
    const std::string items = home("controller") + "/items";
    fs::create_directories(items + "/folder/inner");
    std::string big(3 * 245'760 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 13 + (i >> 11));
    writeFile(items + "/folder/inner/big.bin", big);
    // More ranges than are asked for at once: asking goes on as the answers arrive, and the
    // file after it starts once it is whole. Long enough to be flushed while it still arrives.
    std::string wide(140 * 245'760 + 3, '\0');
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = char(i * 7 + (i >> 13));
    writeFile(items + "/folder/inner/wide.bin", wide);
    writeFile(items + "/folder/empty.txt", "");
    writeFile(items + "/note.txt", "a note");

    ASSERT_TRUE(pair().controller().bridge()->beginDragExport({items + "/folder", items + "/note.txt"}, 640, -2));
    const ZVBytes id = exportID();
    ASSERT_TRUE(pair().controller().waitForState(id, ZVMacTransferState::completed));
    auto states = pair().controller().statesOf(id);
    EXPECT_EQ(states.front(), ZVMacTransferState::offering);
    EXPECT_EQ(states.back(), ZVMacTransferState::completed);
    {
        std::lock_guard<std::mutex> guard(dropped_->mutex);
        EXPECT_EQ(dropped_->names, (std::vector<std::string>{"folder", "note.txt"}));
        EXPECT_EQ(dropped_->x, 640);
        EXPECT_EQ(dropped_->y, -2);
    }
    EXPECT_EQ(readFile(placed() + "/folder/inner/big.bin"), big);
    EXPECT_EQ(readFile(placed() + "/folder/inner/wide.bin"), wide);
    EXPECT_EQ(readFile(placed() + "/note.txt"), "a note");
    EXPECT_TRUE(fs::exists(placed() + "/folder/empty.txt"));
    EXPECT_TRUE(pair().host().waitUntil([&] { return drags("host").empty(); }));
    EXPECT_EQ(pair().controller().bridge()->transfers.size(), 0u);
}

// The host's reason reaches the exporter whether its check refused the drop before the data or
// its placement did after it; the dropped files' source hears "not done" only when no data was
// asked for.
TEST_F(DragLoopback, ARefusedDropFailsTheExportWithTheHostsReason) {
    struct Case {
        const char* what;
        ZVFileReason check;
        ZVFileReason answer;
        bool reached;
    };
    const std::vector<Case> cases = {
        {"refused before the data", ZVFileReason::alreadyExists, ZVFileReason::none, false},
        {"refused at the placement", ZVFileReason::none, ZVFileReason::notWritable, true},
    };
    const std::string items = home("controller") + "/items";
    fs::create_directories(items);
    writeFile(items + "/a.txt", "new");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> guard(dropped_->mutex);
            dropped_->check = c.check;
            dropped_->answer = c.answer;
        }
        auto settled = std::make_shared<std::atomic<int>>(-1);
        ASSERT_TRUE(pair().controller().bridge()->beginDragExport({items + "/a.txt"}, 1, 1,
                                                                  [settled](bool reached) { *settled = reached; }));
        const ZVBytes id = exportID();
        ASSERT_TRUE(pair().controller().waitForState(id, ZVMacTransferState::failed));
        EXPECT_EQ(pair().controller().progress().back().reason, uint32_t(c.check == ZVFileReason::none ? c.answer : c.check));
        EXPECT_TRUE(pair().controller().waitUntil([&] { return *settled >= 0; }));
        EXPECT_EQ(*settled, c.reached ? 1 : 0);
        EXPECT_TRUE(pair().host().waitUntil([&] { return drags("host").empty(); }));
    }
}

}  // namespace
}  // namespace corvessa
