// Drags leaving the remote screen, on a hand-moved clock: how the host answers, parks, replaces
// and expires the controller's requests for its drag selection, which selections it takes, and
// which request IDs the controller keeps waiting for.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "TransferTestSupport.h"
#include "common/LittleEndian.h"
#include "files/transfer/ZVMacDragMessages.h"
#include "support/FakeClock.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Type = ZVFileMessageType;

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kMillisecond = 1'000'000;

class DragSelection : public ::testing::Test {
public:
    DragSelection() {
        fs::create_directories(home() + "/items");
        writeFile(file(), "dragged");
    }
    std::string home() const { return folder / "home"; }
    std::string file() const { return home() + "/items/a.txt"; }
    BridgeUnderTest& side(ZVMacFileRole role = ZVMacFileRole::host) {
        if (!side_) {
            side_ = std::make_unique<BridgeUnderTest>(
                BridgeUnderTest::make(role, home(), "peer-1", [&](ZVMacFileBridge::Configuration& configuration) {
                    configuration.nowNanoseconds = clock.fn();
                    configuration.send = [this](const ZVBytes& message, ZVReliablePriority) {
                        if (refuseSends) return false;
                        side_->sent->push_back(message);
                        return true;
                    };
                }));
            side_->bridge->onDragSelectionRequest = [this](const ZVBytes& id, size_t bytes) {
                reported.push_back(std::to_string(id.at(0) - 0x10) + ":" + std::to_string(bytes));
            };
        }
        return *side_;
    }
    bool handle(Type type, const ZVBytes& id, const ZVBytes& payload) {
        return side().bridge->handleMessage(fileMessageBytes(uint16_t(type), id, payload), std::nullopt);
    }
    static ZVBytes idOf(int n) { return ZVBytes(16, uint8_t(0x10 + n)); }
    // The answers sent, as "export N" and "cancel N reason".
    std::vector<std::string> answers() const {
        std::vector<std::string> lines;
        for (const auto& message : side_->sentMessages()) {
            int n = message.transferID.at(0) - 0x10;
            if (message.type == Type::dragExportBegin) lines.push_back("export " + std::to_string(n));
            if (message.type == Type::dragExportCancel)
                lines.push_back("cancel " + std::to_string(n) + " " +
                                std::to_string(loadLE32(message.payload.data())));
        }
        return lines;
    }

    TemporaryFolder folder;
    FakeClock clock{5 * kSecond};
    bool refuseSends = false;
    std::unique_ptr<BridgeUnderTest> side_;
    std::vector<std::string> reported;  // "N:bytes" per request reported to the application
};

TEST_F(DragSelection, TheHostAnswersParksReplacesAndExpiresRequests) {
    enum class Do {
        select,
        newGesture,
        release,
        releaseAll,
        withdraw,
        request,
        repeat,
        badRequest,
        advance,
        tick,
        tickLocked,
        endExport,
        disconnect
    };
    struct Step {
        Do what;
        uint64_t value = 0;  // the request's number, or nanoseconds to advance
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> expected;
        std::vector<std::string> reports;
    };
    const std::vector<Case> cases = {
        {"a selection of a drag held for ten minutes answers at once",
         {{Do::select}, {Do::advance, 600 * kSecond}, {Do::request, 1}},
         {"export 1"},
         {"1:12"}},
        {"a request racing the release (the pointer leaving the view) is answered",
         {{Do::select}, {Do::advance, 5 * kSecond}, {Do::release}, {Do::advance, 750 * kMillisecond},
          {Do::request, 1}},
         {"export 1"},
         {"1:12"}},
        {"one after that is parked and refused",
         {{Do::select}, {Do::release}, {Do::advance, 750 * kMillisecond + 1}, {Do::request, 1},
          {Do::advance, 751 * kMillisecond}, {Do::tick}},
         {"cancel 1 1"},
         {"1:12"}},
        {"as is one after the guest lost its input",
         {{Do::select}, {Do::releaseAll}, {Do::request, 1}, {Do::advance, 751 * kMillisecond}, {Do::tick}},
         {"cancel 1 1"},
         {"1:12"}},
        {"a selection whose source gave it up parks the request",
         {{Do::select}, {Do::withdraw}, {Do::request, 1}, {Do::advance, 751 * kMillisecond}, {Do::tick}},
         {"cancel 1 1"},
         {"1:12"}},
        {"a selection arriving well after the release answers no parked request",
         {{Do::release}, {Do::advance, 751 * kMillisecond}, {Do::request, 1}, {Do::select},
          {Do::advance, 751 * kMillisecond}, {Do::tick}},
         {"cancel 1 1"},
         {"1:12"}},
        {"nor one offered without any press",
         {{Do::releaseAll}, {Do::select}, {Do::request, 1}},
         {},
         {"1:12"}},
        {"a selection of an earlier gesture parks the request",
         {{Do::select}, {Do::newGesture}, {Do::request, 1}},
         {},
         {"1:12"}},
        {"a second request replaces the first unanswered and unreported; the tick refuses the second after its 750 ms",
         {{Do::request, 1}, {Do::advance, 100 * kMillisecond}, {Do::request, 2},
          {Do::advance, 750 * kMillisecond}, {Do::tick}, {Do::advance, 1}, {Do::tick}},
         {"cancel 2 1"},
         {"1:12"}},
        {"a flood of requests costs one report and one answer",
         {{Do::request, 1}, {Do::request, 2}, {Do::request, 3}, {Do::request, 4}, {Do::request, 5}, {Do::select}},
         {"export 5"},
         {"1:12"}},
        {"a repeated request replaces the parked one without a refusal",
         {{Do::request, 1}, {Do::advance, 500 * kMillisecond}, {Do::repeat, 1},
          {Do::advance, 700 * kMillisecond}, {Do::tick}, {Do::select}},
         {"export 1"},
         {"1:12"}},
        {"the tick leaves the request alone while the bridge lock is busy",
         {{Do::request, 1}, {Do::advance, 2 * kSecond}, {Do::tickLocked}, {Do::tick}},
         {"cancel 1 1"},
         {"1:12"}},
        {"a selection 700 ms after parking answers the request",
         {{Do::request, 1}, {Do::advance, 700 * kMillisecond}, {Do::select}, {Do::tick}},
         {"export 1"},
         {"1:12"}},
        {"one 800 ms after parking leaves it to the tick",
         {{Do::request, 1}, {Do::advance, 800 * kMillisecond}, {Do::select}, {Do::tick}},
         {"cancel 1 1"},
         {"1:12"}},
        {"a request for a running export is ignored, after its end answered again",
         {{Do::select}, {Do::request, 1}, {Do::request, 1}, {Do::endExport, 1}, {Do::request, 1}},
         {"export 1", "export 1"},
         {"1:12", "1:12"}},
        {"a request of the wrong shape is refused as a protocol fault",
         {{Do::badRequest, 1}},
         {"cancel 1 11"},
         {}},
        {"a disconnect drops the parked request unanswered",
         {{Do::request, 1}, {Do::disconnect}, {Do::advance, 2 * kSecond}, {Do::tick}, {Do::select}},
         {},
         {"1:12"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        side_.reset();
        reported.clear();
        clock.set(5 * kSecond);
        auto& bridge = *side().bridge;
        // The guest's press that begins the drag.
        ASSERT_TRUE(bridge.updateDragSelection({}));
        for (const auto& step : c.steps) {
            const ZVBytes id = idOf(int(step.value));
            switch (step.what) {
                case Do::select: ASSERT_TRUE(bridge.updateDragSelection({file()})); break;
                case Do::newGesture: ASSERT_TRUE(bridge.updateDragSelection({})); break;
                case Do::release: bridge.endDragGesture(); break;
                case Do::releaseAll: bridge.endDragGesture(true); break;
                case Do::withdraw: bridge.withdrawDragSelection(); break;
                case Do::request:
                case Do::repeat:
                    EXPECT_TRUE(handle(Type::dragSelectionRequest, id, Wire().u32(40).u32(50).u32(1)));
                    break;
                case Do::badRequest:
                    EXPECT_TRUE(handle(Type::dragSelectionRequest, id, Wire().u32(40).u32(50).u32(2)));
                    EXPECT_TRUE(handle(Type::dragSelectionRequest, id, Wire().u32(40).u32(50)));
                    side_->sent->pop_back();
                    break;
                case Do::advance: clock.advance(step.value); break;
                case Do::tick: bridge.tick(); break;
                case Do::tickLocked: {
                    std::unique_lock<std::recursive_mutex> held(bridge.lock());
                    std::thread([&] { bridge.expireDragSelectionRequest(); }).join();
                    break;
                }
                case Do::endExport:
                    EXPECT_TRUE(handle(Type::dragResult, idOf(1), encodeDragResultPayload(true, ZVFileReason::none)));
                    break;
                case Do::disconnect: bridge.handleDisconnect(); break;
            }
        }
        EXPECT_EQ(answers(), c.expected);
        EXPECT_EQ(reported, c.reports);
    }
}

TEST_F(DragSelection, AnExportCarriesThePointAndTheResolvedItems) {
    fs::create_symlink(home() + "/items", home() + "/link");
    auto& bridge = *side().bridge;
    ASSERT_TRUE(bridge.updateDragSelection({}));
    ASSERT_TRUE(bridge.updateDragSelection({home() + "/link/./a.txt"}));
    EXPECT_EQ(bridge.dragSelection, std::vector<std::string>{fs::canonical(file()).string()});
    EXPECT_TRUE(handle(Type::dragSelectionRequest, idOf(1), Wire().u32(uint32_t(-7)).u32(50).u32(1)));
    auto begin = side_->sentMessages().at(0);
    ASSERT_EQ(begin.type, Type::dragExportBegin);
    EXPECT_EQ(int32_t(loadLE32(begin.payload.data())), -7);
    EXPECT_EQ(int32_t(loadLE32(begin.payload.data() + 4)), 50);
    EXPECT_EQ(loadLE32(begin.payload.data() + 16), 1u);
}

TEST_F(DragSelection, ASelectionWithOneBadPathIsRefusedWholeAndTheOldOneStays) {
    std::vector<std::string> tooMany(4097, file());
    struct Case {
        const char* what;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {"4097 paths", tooMany},
        {"a missing file among valid ones", {file(), home() + "/items/missing"}},
        {"a relative path", {"items/a.txt"}},
        {"a control byte", {home() + "/items/a\ttxt"}},
        {"an empty path", {""}},
        {"4096 bytes", {"/" + std::string(4095, 'a')}},
    };
    auto& bridge = *side().bridge;
    ASSERT_TRUE(bridge.updateDragSelection({file()}));
    const uint64_t setAt = bridge.dragSelectionUpdatedAt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clock.advance(kSecond);
        EXPECT_FALSE(bridge.updateDragSelection(c.paths));
        EXPECT_EQ(bridge.dragSelection, std::vector<std::string>{fs::canonical(file()).string()});
        EXPECT_EQ(bridge.dragSelectionUpdatedAt, setAt);
    }
}

TEST_F(DragSelection, TheControllerWaitsOnlyForItsLastEightRequests) {
    auto& bridge = *side(ZVMacFileRole::controller).bridge;
    std::vector<ZVBytes> ids;
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(bridge.requestDragSelection(100 + i, 200));
        auto sent = side_->sentMessages().back();
        ASSERT_EQ(sent.type, Type::dragSelectionRequest);
        EXPECT_EQ(sent.payload, ZVBytes(Wire().u32(100 + i).u32(200).u32(1)));
        ids.push_back(sent.transferID);
    }
    EXPECT_EQ(bridge.requestedDragSelectionKeys().size(), 8u);
    side_->sent->clear();

    // The first was pushed out: its export is refused. The second is refused by the host with
    // any reason: forgotten too, so its export is refused as well.
    EXPECT_TRUE(handle(Type::reject, ids[1], Wire().u32(10)));
    // One file "a" of 1 byte.
    const ZVBytes begin = Wire().u32(100).u32(200).u32(1).u32(1).u32(1).u32(25)
                              .u64(1).u64(0).u32(0x80).u16(1).u8(0).u8(0).text("a");
    for (int i : {0, 1, 8}) EXPECT_TRUE(handle(Type::dragExportBegin, ids[size_t(i)], begin));
    std::vector<std::pair<int, uint32_t>> failures;
    for (const auto& message : side_->sentMessages()) {
        if (message.type != Type::dragResult) continue;
        for (int i = 0; i < 9; ++i)
            if (message.transferID == ids[size_t(i)]) failures.push_back({i, loadLE32(message.payload.data() + 8)});
    }
    EXPECT_EQ(failures, (std::vector<std::pair<int, uint32_t>>{{0, 6}, {1, 6}}));
    EXPECT_EQ(bridge.incomingDrags.size(), 1u);
    EXPECT_EQ(bridge.requestedDragSelectionKeys().size(), 6u);

    refuseSends = true;
    EXPECT_FALSE(bridge.requestDragSelection(1, 2));
    EXPECT_EQ(bridge.requestedDragSelectionKeys().size(), 6u);
}

}  // namespace
}  // namespace corvessa
