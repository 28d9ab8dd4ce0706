// The exporting side of a drag on real files: the manifest cut into pages at their capacity,
// names as a Windows peer can store them, the ranges served, the answer that ends the export,
// and host paths named by the peer, served only with the browsing grant.
#include <gtest/gtest.h>

#include <filesystem>

#include "TransferTestSupport.h"
#include "common/LittleEndian.h"
#include "files/transfer/ZVMacDragMessages.h"
#include "support/FakeClock.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Type = ZVFileMessageType;

// Files below a new folder whose entries (the folder's own and its files') need exactly
// entryBytes of a manifest page.
void makeFolderOfEntryBytes(const std::string& parent, const std::string& name, size_t entryBytes) {
    fs::create_directories(parent + "/" + name);
    size_t remaining = entryBytes - (24 + name.size());
    const size_t overhead = 24 + name.size() + 1;
    for (int index = 0; remaining > 0; ++index) {
        size_t length = std::min<size_t>(255, remaining - overhead);
        size_t left = remaining - overhead - length;
        if (left > 0 && left < overhead + 7) length -= overhead + 7;
        std::string file = std::to_string(100000 + index);
        file += std::string(length - file.size(), 'x');
        writeFile(parent + "/" + name + "/" + file, "");
        remaining -= overhead + length;
    }
}

class DragExport : public ::testing::Test {
public:
    DragExport() { fs::create_directories(items()); }
    std::string home() const { return folder / "home"; }
    std::string items() const { return home() + "/items"; }
    BridgeUnderTest& exporter(ZVMacFileRole role = ZVMacFileRole::controller,
                              std::function<bool()> allowsPeerFileAccess = {}) {
        if (!side) {
            side = std::make_unique<BridgeUnderTest>(BridgeUnderTest::make(
                role, home(), "peer-1", [&](ZVMacFileBridge::Configuration& configuration) {
                    configuration.allowsPeerFileAccess = allowsPeerFileAccess;
                    configuration.nowNanoseconds = clock.fn();
                }));
        }
        return *side;
    }
    bool handle(Type type, const ZVBytes& id, const ZVBytes& payload) {
        return exporter().bridge->handleMessage(fileMessageBytes(uint16_t(type), id, payload), std::nullopt);
    }
    std::vector<ZVFileMessage> sentOf(Type type) const {
        std::vector<ZVFileMessage> found;
        for (auto& message : side->sentMessages())
            if (message.type == type) found.push_back(message);
        return found;
    }
    std::vector<Type> sentTypes() const {
        std::vector<Type> types;
        for (auto& message : side->sentMessages()) types.push_back(message.type);
        return types;
    }
    ZVBytes exportedID() const { return sentOf(Type::dragExportBegin).at(0).transferID; }
    // The names of the entries of one page's entry area.
    static std::vector<std::string> namesIn(const ZVBytes& payload, size_t head) {
        std::vector<std::string> names;
        for (size_t at = head; at < payload.size();) {
            size_t length = loadLE16(payload.data() + at + 20);
            names.emplace_back(reinterpret_cast<const char*>(payload.data() + at + 24), length);
            at += 24 + length;
        }
        return names;
    }
    static ZVBytes rangeRequest(uint64_t request, uint32_t entry, uint32_t length, uint64_t offset) {
        return Wire().u64(request).u32(entry).u32(length).u64(offset);
    }

    // Moves the bridge's clock past (or to just short of) the limit on the receiver's first word,
    // and ticks.
    void waitForTheReceiver(bool pastTheLimit) {
        clock.advance(kDropAnswerLimitNanoseconds + (pastTheLimit ? 1 : -1'000'000));
        side->bridge->tick();
    }

    FakeClock clock{5'000'000'000};
    TemporaryFolder folder;
    std::unique_ptr<BridgeUnderTest> side;
};

TEST_F(DragExport, PagesAreFilledToTheirCapacityAndEndedOnlyWhenThereAreSeveral) {
    struct Case {
        const char* what;
        std::vector<size_t> folderBytes;  // entry bytes of each dropped folder, in order
        size_t extraFiles;                // plain files dropped after them (entry of 25 bytes each: "e0")
        std::vector<Type> expected;
        std::vector<uint32_t> pageEntries;  // entries on each page
    };
    const std::vector<Case> cases = {
        {"exactly one first page", {262'084}, 0, {Type::dragExportBegin, Type::dragPointer}, {}},
        {"one entry more", {262'084}, 1,
         {Type::dragExportBegin, Type::dragManifestPage, Type::dragManifestEnd, Type::dragPointer}, {}},
        {"a later page filled exactly", {262'084, 262'092}, 0,
         {Type::dragExportBegin, Type::dragManifestPage, Type::dragManifestEnd, Type::dragPointer}, {}},
        {"a later page overfilled", {262'084, 262'092}, 1,
         {Type::dragExportBegin, Type::dragManifestPage, Type::dragManifestPage, Type::dragManifestEnd,
          Type::dragPointer},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        side.reset();
        fs::remove_all(items());
        fs::create_directories(items());
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.folderBytes.size(); ++i) {
            std::string name = std::string(1, char('A' + i));
            makeFolderOfEntryBytes(items(), name, c.folderBytes[i]);
            paths.push_back(items() + "/" + name);
        }
        for (size_t i = 0; i < c.extraFiles; ++i) {
            writeFile(items() + "/e" + std::to_string(i), "e");
            paths.push_back(items() + "/e" + std::to_string(i));
        }
        ASSERT_TRUE(exporter().bridge->beginDragExport(paths, 10, 20));
        EXPECT_EQ(sentTypes(), c.expected);
        auto begin = sentOf(Type::dragExportBegin).at(0);
        const uint32_t total = loadLE32(begin.payload.data() + 16);
        EXPECT_EQ(begin.payload.size(), 24 + c.folderBytes[0]);
        EXPECT_EQ(loadLE32(begin.payload.data() + 20), c.folderBytes[0]);
        EXPECT_EQ(int32_t(loadLE32(begin.payload.data())), 10);
        EXPECT_EQ(int32_t(loadLE32(begin.payload.data() + 4)), 20);
        EXPECT_EQ(loadLE32(begin.payload.data() + 8), 1u);
        EXPECT_EQ(loadLE32(begin.payload.data() + 12), 1u);
        uint32_t known = uint32_t(namesIn(begin.payload, 24).size());
        uint32_t page = 1;
        for (auto& later : sentOf(Type::dragManifestPage)) {
            EXPECT_LE(later.payload.size(), ZVFileMessage::maximumPayloadBytes);
            EXPECT_EQ(loadLE32(later.payload.data()), page++);
            EXPECT_EQ(loadLE32(later.payload.data() + 4), known);
            uint32_t count = loadLE32(later.payload.data() + 8);
            EXPECT_EQ(count, namesIn(later.payload, 16).size());
            EXPECT_EQ(loadLE32(later.payload.data() + 12), later.payload.size() - 16);
            known += count;
        }
        if (c.folderBytes.size() == 2) {
            EXPECT_EQ(sentOf(Type::dragManifestPage).at(0).payload.size(), 16u + 262'092);
        }
        EXPECT_EQ(known, total);
        for (auto& end : sentOf(Type::dragManifestEnd)) {
            EXPECT_EQ(end.payload, ZVBytes(Wire().u32(page).u32(total)));
        }
        auto pointer = sentOf(Type::dragPointer).at(0);
        EXPECT_EQ(pointer.payload, ZVBytes(Wire().u32(10).u32(20).u32(0).u32(0)));
        for (auto& message : side->sentMessages()) {
            EXPECT_EQ(message.flags, 0u);
            EXPECT_EQ(message.sequence, 0u);
            EXPECT_EQ(message.transferID, begin.transferID);
        }
    }
}

TEST_F(DragExport, EntriesCarryBackslashedNamesFolderMarksAndSizes) {
    fs::create_directories(items() + "/a/b");
    writeFile(items() + "/a/b/c", "12345");
    ASSERT_TRUE(exporter().bridge->beginDragExport({items() + "/a"}, -3, 4));
    auto begin = sentOf(Type::dragExportBegin).at(0);
    EXPECT_EQ(namesIn(begin.payload, 24), (std::vector<std::string>{"a", "a\\b", "a\\b\\c"}));
    const uint8_t* folder = begin.payload.data() + 24;
    EXPECT_EQ(loadLE64(folder), 0u);
    EXPECT_EQ(loadLE32(folder + 16), 0x10u);
    EXPECT_EQ(folder[22], 1);
    const uint8_t* file = begin.payload.data() + 24 + 25 + 27;
    EXPECT_EQ(loadLE64(file), 5u);
    EXPECT_EQ(loadLE32(file + 16), 0x80u);
    EXPECT_EQ(file[22], 0);
    EXPECT_GT(loadLE64(file + 8), 116444736000000000ull);
    EXPECT_EQ(side->progress->back().state, ZVMacTransferState::transferring);
}

TEST_F(DragExport, RefusedDropsSendNothing) {
    writeFile(items() + "/f", "f");
    std::vector<std::string> tooMany(4097, items() + "/f");
    EXPECT_FALSE(exporter().bridge->beginDragExport(tooMany, 0, 0));
    EXPECT_FALSE(exporter().bridge->beginDragExport({}, 0, 0));
    EXPECT_FALSE(exporter().bridge->beginDragExport({items() + "/missing"}, 0, 0));
    EXPECT_TRUE(side->sent->empty());
    EXPECT_TRUE(side->progress->empty());
}

TEST(DragWindowsNames, ReservedAndUnstorableNamesAreRefused) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"docs/NUL.txt", false}, {"x/LPT9", false}, {"com1.txt", false}, {"Aux", false},
        {"a ", false},           {"name.", false},  {"a:b", false},      {"clock$", false},
        {"COM10.txt", true},     {"lpt0", true},    {"COM0", true},      {"console", true},
        {"a/b/c.txt", true},
    };
    for (const auto& [path, safe] : cases) EXPECT_EQ(isWindowsSafeRelativePath(path), safe) << path;
}

TEST_F(DragExport, TowardAWindowsPeerAnUnstorableNameFailsTheWholeExport) {
    exporter();
    ASSERT_TRUE(handle(Type::capabilities, ZVBytes(16, 0), Wire().u32(2).u32(0)));
    side->sent->clear();
    for (std::string name : {"NUL.txt", "LPT9", "trail ", "a:b"}) {
        SCOPED_TRACE(name);
        writeFile(items() + "/" + name, "x");
        side->progress->clear();
        EXPECT_FALSE(side->bridge->beginDragExport({items() + "/" + name}, 0, 0));
        EXPECT_TRUE(side->sent->empty());
        ASSERT_FALSE(side->progress->empty());
        EXPECT_EQ(side->progress->back().state, ZVMacTransferState::failed);
        EXPECT_EQ(side->bridge->transfers.size(), 0u);
    }
    for (std::string name : {"COM10.txt", "lpt0"}) {
        writeFile(items() + "/" + name, "x");
        EXPECT_TRUE(side->bridge->beginDragExport({items() + "/" + name}, 0, 0)) << name;
    }
}

TEST_F(DragExport, RangesAreServedOrRefusedWithTheInvalidArgumentStatus) {
    std::string content(600'000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 251);
    fs::create_directories(items() + "/d");
    writeFile(items() + "/d/f", content);
    ASSERT_TRUE(exporter().bridge->beginDragExport({items() + "/d"}, 0, 0));
    const ZVBytes id = exportedID();
    const ZVBytes otherID(16, 0x5A);
    struct Case {
        const char* what;
        ZVBytes id;
        uint64_t request;
        uint32_t entry;
        uint32_t length;
        uint64_t offset;
        uint32_t status;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"a middle range", id, 7, 1, 1000, 100, 0, content.substr(100, 1000)},
        {"the whole last chunk", id, 8, 1, 245'760, 491'520, 0, content.substr(491'520)},
        {"at the end", id, 9, 1, 10, 600'000, 0, ""},
        {"length 0", id, 10, 1, 0, 0, 0x80070057, ""},
        {"one byte over a chunk", id, 11, 1, 245'761, 0, 0x80070057, ""},
        {"request 0", id, 0, 1, 10, 0, 0x80070057, ""},
        {"a folder", id, 12, 0, 10, 0, 0x80070057, ""},
        {"no such entry", id, 13, 2, 10, 0, 0x80070057, ""},
        {"past the end", id, 14, 1, 10, 600'001, 0x80070057, ""},
        {"no such export", otherID, 15, 1, 10, 0, 0x80070057, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        side->sent->clear();
        EXPECT_TRUE(handle(Type::dragRangeRequest, c.id, rangeRequest(c.request, c.entry, c.length, c.offset)));
        auto replies = sentOf(Type::dragRangeData);
        ASSERT_EQ(replies.size(), 1u);
        const ZVBytes& reply = replies[0].payload;
        EXPECT_EQ(replies[0].transferID, c.id);
        EXPECT_EQ(loadLE64(reply.data()), c.request);
        EXPECT_EQ(loadLE32(reply.data() + 8), c.entry);
        EXPECT_EQ(loadLE32(reply.data() + 12), c.status);
        EXPECT_EQ(loadLE64(reply.data() + 16), c.offset);
        EXPECT_EQ(loadLE32(reply.data() + 24), c.data.size());
        EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), c.data);
    }
    // A short request is consumed without an answer, so nothing waits behind it.
    side->sent->clear();
    ZVBytes shortRequest = rangeRequest(16, 1, 10, 0);
    shortRequest.pop_back();
    EXPECT_TRUE(handle(Type::dragRangeRequest, id, shortRequest));
    EXPECT_TRUE(side->sent->empty());
    // A file that became shorter than the range refuses it.
    writeFile(items() + "/d/f", "short");
    side->sent->clear();
    EXPECT_TRUE(handle(Type::dragRangeRequest, id, rangeRequest(17, 1, 100, 0)));
    EXPECT_EQ(loadLE32(sentOf(Type::dragRangeData).at(0).payload.data() + 12), 0x80070057u);
}

// The receiver keeps up to 32 ranges asked for, a little more than bulk data may queue in the
// channel: an answer that finds the queue full waits for room rather than failing its request,
// which the peer would only repeat after its retry time-out. Room that never comes still ends
// the wait.
TEST_F(DragExport, AnAnswerWaitsForRoomInTheChannel) {
    fs::create_directories(items() + "/d");
    writeFile(items() + "/d/f", std::string(1000, 'r'));
    struct Case {
        const char* what;
        int fullFor;  // asks for room answered "full" before there is room; -1: never room
        bool answered;
    } cases[] = {
        {"room after a moment", 3, true},
        {"room that never comes", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto asks = std::make_shared<std::atomic<int>>(0);
        const int fullFor = c.fullFor;
        auto room = [asks, fullFor] { return fullFor >= 0 && asks->load() > fullFor; };
        auto adjust = [&](ZVMacFileBridge::Configuration& configuration) {
            configuration.roomFor = [asks, room](size_t) {
                ++*asks;
                return room();
            };
            // As the channel does: bulk data is refused while there is no room for it.
            configuration.send = [send = configuration.send, room](ZVBytes message, ZVReliablePriority priority) {
                if (priority == ZVReliablePriority::bulk && !room()) return false;
                return send(std::move(message), priority);
            };
        };
        side = std::make_unique<BridgeUnderTest>(
            BridgeUnderTest::make(ZVMacFileRole::controller, home(), "peer-1", adjust));
        ASSERT_TRUE(side->bridge->beginDragExport({items() + "/d"}, 0, 0));
        const ZVBytes id = exportedID();
        EXPECT_EQ(handle(Type::dragRangeRequest, id, rangeRequest(1, 1, 1000, 0)), c.answered);
        EXPECT_EQ(sentOf(Type::dragRangeData).size(), c.answered ? 1u : 0u);
        side.reset();
    }
}

// Whoever dropped the files hears once whether the drop reached the receiver: the first range it
// asks for and served, or its answer (done only when it succeeded); an export that ends before
// either, with the link or refused, did not.
TEST_F(DragExport, TheDropIsSettledByTheReceiversFirstRequestOrTheExportsEnd) {
    fs::create_directories(items() + "/d");
    writeFile(items() + "/d/f", std::string(1000, 's'));
    struct Case {
        const char* what;
        std::function<void(DragExport&, const ZVBytes& id)> then;
        std::vector<bool> heard;
    };
    const std::vector<Case> cases = {
        {"a range served, then success",
         [](DragExport& test, const ZVBytes& id) {
             test.handle(Type::dragRangeRequest, id, rangeRequest(1, 1, 1000, 0));
             test.handle(Type::dragResult, id, Wire().u32(0).u32(1).u32(0));
         },
         {true}},
        {"a range served, then failure",
         [](DragExport& test, const ZVBytes& id) {
             test.handle(Type::dragRangeRequest, id, rangeRequest(1, 1, 1000, 0));
             test.handle(Type::dragResult, id, Wire().u32(0x80004005).u32(0).u32(8));
         },
         {true}},
        {"a range refused, then failure",
         [](DragExport& test, const ZVBytes& id) {
             test.handle(Type::dragRangeRequest, id, rangeRequest(1, 1, 0, 0));
             test.handle(Type::dragResult, id, Wire().u32(0x80004005).u32(0).u32(8));
         },
         {false}},
        {"success without ranges",
         [](DragExport& test, const ZVBytes& id) { test.handle(Type::dragResult, id, Wire().u32(0).u32(1).u32(0)); },
         {true}},
        {"cancelled by the receiver",
         [](DragExport& test, const ZVBytes& id) { test.handle(Type::dragExportCancel, id, Wire().u32(6)); },
         {false}},
        {"the link suspended", [](DragExport& test, const ZVBytes&) { test.side->bridge->suspendForReconnect(); },
         {false}},
        {"no answer yet", [](DragExport&, const ZVBytes&) {}, {}},
        {"no word just short of the limit", [](DragExport& test, const ZVBytes&) { test.waitForTheReceiver(false); },
         {}},
        {"no word within the limit", [](DragExport& test, const ZVBytes&) { test.waitForTheReceiver(true); }, {false}},
        {"a range asked for, then past the limit",
         [](DragExport& test, const ZVBytes& id) {
             test.handle(Type::dragRangeRequest, id, rangeRequest(1, 1, 1000, 0));
             test.waitForTheReceiver(true);
         },
         {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        side.reset();
        std::vector<bool> heard;
        ASSERT_TRUE(exporter().bridge->beginDragExport({items() + "/d"}, 0, 0,
                                                       [&](bool reached) { heard.push_back(reached); }));
        EXPECT_TRUE(heard.empty());
        c.then(*this, exportedID());
        EXPECT_EQ(heard, c.heard);
        // Only an export its receiver left without a word is withdrawn, with cancelled.
        const bool withdrawn = std::string(c.what) == "no word within the limit";
        EXPECT_EQ(sentOf(Type::dragExportCancel).size(), withdrawn ? 1u : 0u);
        if (withdrawn) {
            EXPECT_EQ(decodeReasonPayload(sentOf(Type::dragExportCancel)[0].payload), 9u);
            EXPECT_EQ(side->bridge->transfers.size(), 0u);
        }
    }
    // An export that cannot go out at all is refused on the spot: its caller has its answer.
    side.reset();
    std::vector<bool> heard;
    EXPECT_FALSE(exporter().bridge->beginDragExport({items() + "/missing"}, 0, 0,
                                                    [&](bool reached) { heard.push_back(reached); }));
    EXPECT_TRUE(heard.empty());
}

TEST_F(DragExport, TheReceiversAnswerEndsTheExport) {
    struct Case {
        const char* what;
        Type type;
        ZVBytes payload;
        std::optional<ZVMacTransferState> state;  // none: the export stays
        uint32_t reason;
    };
    const std::vector<Case> cases = {
        {"success", Type::dragResult, Wire().u32(0).u32(1).u32(0), ZVMacTransferState::completed, 0},
        {"failure without a reason", Type::dragResult, Wire().u32(0x80004005).u32(0).u32(0), ZVMacTransferState::failed, 1},
        {"failure with a reason", Type::dragResult, Wire().u32(0x80004005).u32(0).u32(8), ZVMacTransferState::failed, 8},
        {"status 0 without success", Type::dragResult, Wire().u32(0).u32(0).u32(9), ZVMacTransferState::failed, 9},
        {"a negative status with success", Type::dragResult, Wire().u32(0x80000001).u32(1).u32(3), ZVMacTransferState::failed, 3},
        {"a cancel of 3 bytes", Type::dragExportCancel, ZVBytes(3, 0), ZVMacTransferState::failed, 1},
        {"a cancel with a reason", Type::dragExportCancel, Wire().u32(6), ZVMacTransferState::failed, 6},
        {"a result of 11 bytes", Type::dragResult, ZVBytes(11, 0), std::nullopt, 0},
    };
    writeFile(items() + "/f", "f");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        side.reset();
        ASSERT_TRUE(exporter().bridge->beginDragExport({items() + "/f"}, 0, 0));
        const ZVBytes id = exportedID();
        side->progress->clear();
        EXPECT_TRUE(handle(c.type, id, c.payload));
        if (!c.state) {
            EXPECT_TRUE(side->progress->empty());
            EXPECT_EQ(side->bridge->transfers.size(), 1u);
            continue;
        }
        ASSERT_EQ(side->progress->size(), 1u);
        EXPECT_EQ(side->progress->back().state, *c.state);
        EXPECT_EQ(side->progress->back().reason, c.reason);
        EXPECT_EQ(side->bridge->transfers.size(), 0u);
        // A range asked for after the end is refused.
        side->sent->clear();
        handle(Type::dragRangeRequest, id, rangeRequest(1, 0, 1, 0));
        EXPECT_EQ(loadLE32(sentOf(Type::dragRangeData).at(0).payload.data() + 12), 0x80070057u);
    }
}

// The link's end: the export is not resumed on the next link, so it ends failed rather than
// staying "transferring" for ever, and a range asked for afterwards is refused.
TEST_F(DragExport, ADisconnectEndsTheExportAsFailed) {
    writeFile(items() + "/f", "f");
    ASSERT_TRUE(exporter().bridge->beginDragExport({items() + "/f"}, 0, 0));
    const ZVBytes id = exportedID();
    side->progress->clear();
    side->bridge->handleDisconnect();
    ASSERT_EQ(side->progress->size(), 1u);
    EXPECT_EQ(side->progress->back().transferID, id);
    EXPECT_EQ(side->progress->back().state, ZVMacTransferState::failed);
    EXPECT_EQ(side->bridge->transfers.size(), 0u);
    side->sent->clear();
    handle(Type::dragRangeRequest, id, rangeRequest(1, 0, 1, 0));
    EXPECT_EQ(loadLE32(sentOf(Type::dragRangeData).at(0).payload.data() + 12), 0x80070057u);
}

TEST_F(DragExport, PathsNamedByThePeerAreExportedOnlyWithTheBrowsingGrant) {
    writeFile(items() + "/f", "named");
    auto request = [&](const std::vector<std::string>& paths, uint32_t constant = 1) {
        Wire records;
        for (auto& path : paths) records.u16(uint16_t(path.size())).text(path);
        ZVBytes bytes = records;
        return ZVBytes(Wire().u32(5).u32(6).u32(constant).u32(uint32_t(paths.size())).u32(uint32_t(bytes.size())).raw(bytes));
    };
    const ZVBytes id(16, 0x33);
    struct Case {
        const char* what;
        ZVMacFileRole role;
        bool browsing;
        ZVBytes payload;
        std::optional<uint32_t> cancel;  // none: exported
    };
    const std::vector<Case> cases = {
        {"host with browsing", ZVMacFileRole::host, true, request({items() + "/f"}), std::nullopt},
        {"host without browsing", ZVMacFileRole::host, false, request({items() + "/f"}), 6},
        {"a relative path", ZVMacFileRole::host, true, request({"items/f"}), 11},
        {"a wrong constant", ZVMacFileRole::host, true, request({items() + "/f"}, 2), 11},
        {"a missing file", ZVMacFileRole::host, true, request({items() + "/none"}), 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        side.reset();
        bool browsing = c.browsing;
        exporter(c.role, [browsing] { return browsing; });
        EXPECT_TRUE(handle(Type::dragPathsRequest, id, c.payload));
        if (c.cancel) {
            auto cancels = sentOf(Type::dragExportCancel);
            ASSERT_EQ(cancels.size(), 1u);
            EXPECT_EQ(cancels[0].payload, ZVBytes(Wire().u32(*c.cancel)));
            EXPECT_TRUE(sentOf(Type::dragExportBegin).empty());
        } else {
            auto begin = sentOf(Type::dragExportBegin);
            ASSERT_EQ(begin.size(), 1u);
            EXPECT_EQ(begin[0].transferID, id);
            EXPECT_EQ(namesIn(begin[0].payload, 24), std::vector<std::string>{"f"});
            EXPECT_EQ(int32_t(loadLE32(begin[0].payload.data())), 5);
            EXPECT_TRUE(sentOf(Type::dragPointer).empty());
        }
    }
}

}  // namespace
}  // namespace corvessa
