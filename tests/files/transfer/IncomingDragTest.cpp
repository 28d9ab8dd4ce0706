// The receiving side of a drag, fed the exporter's messages as the dispatcher hands them over:
// manifest pages in order, the window of 32 range requests, data in any order, the staged roots
// handed to drop, the one dragResult that ends every drag, and the staging folder removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "TransferTestSupport.h"
#include "common/LittleEndian.h"
#include "support/FakeClock.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Type = ZVFileMessageType;

struct DragEntry {
    DragEntry(std::string name, uint64_t size = 0, bool folder = false, uint64_t modified = 0,
              std::optional<uint32_t> attributes = std::nullopt)
        : name(std::move(name)), size(size), folder(folder), modified(modified), attributes(attributes) {}
    std::string name;  // as on the wire, "\"-separated
    uint64_t size;
    bool folder;
    uint64_t modified;
    std::optional<uint32_t> attributes;  // none: 0x10 or 0x80
};

ZVBytes entryBytes(const DragEntry& entry) {
    return Wire()
        .u64(entry.size)
        .u64(entry.modified)
        .u32(entry.attributes.value_or(entry.folder ? 0x10 : 0x80))
        .u16(uint16_t(entry.name.size()))
        .u8(entry.folder ? 1 : 0)
        .u8(0)
        .text(entry.name);
}
ZVBytes entriesBytes(const std::vector<DragEntry>& entries) {
    Wire wire;
    for (auto& entry : entries) wire.raw(entryBytes(entry));
    return wire;
}
ZVBytes beginPayload(uint32_t total, const std::vector<DragEntry>& page, int32_t x = 11, int32_t y = 22) {
    ZVBytes area = entriesBytes(page);
    return Wire().u32(uint32_t(x)).u32(uint32_t(y)).u32(1).u32(1).u32(total).u32(uint32_t(area.size())).raw(area);
}
ZVBytes pagePayload(uint32_t page, uint32_t first, const std::vector<DragEntry>& entries) {
    ZVBytes area = entriesBytes(entries);
    return Wire().u32(page).u32(first).u32(uint32_t(entries.size())).u32(uint32_t(area.size())).raw(area);
}

struct Range {
    uint64_t request;
    uint32_t entry;
    uint32_t length;
    uint64_t offset;
    bool operator==(const Range&) const = default;
};

class IncomingDrag : public ::testing::Test {
public:
    IncomingDrag() { make(ZVMacFileRole::host); }
    void make(ZVMacFileRole role) {
        auto drops = drops_;
        auto answer = dropAnswer;
        auto now = clock.fn();
        auto check = checkAnswer;
        side = std::make_unique<BridgeUnderTest>(BridgeUnderTest::make(
            role, home(), "peer-1", [drops, answer, now, check](ZVMacFileBridge::Configuration& configuration) {
                configuration.nowNanoseconds = now;
                if (check)
                    configuration.dropCheck = [drops, check](int32_t, int32_t, const std::vector<std::string>& names) {
                        drops->checked.push_back(names);
                        return *check;
                    };
                configuration.drop = [drops, answer](int32_t x, int32_t y, const std::vector<std::string>& roots) {
                    Drop drop{x, y, roots, {}};
                    for (auto& root : roots) {
                        // Copied out before the staging folder goes, as the program's drop does.
                        std::error_code ignored;
                        fs::copy(root, drops->placed + "/" + fs::path(root).filename().string(),
                                 fs::copy_options::recursive, ignored);
                    }
                    drops->list.push_back(drop);
                    return *answer;
                };
            }));
        side->bridge->onIncomingDragFailed = [drops](int32_t, int32_t, size_t items, ZVFileReason reason) {
            drops->failed.push_back({uint32_t(items), uint32_t(reason)});
        };
        fs::create_directories(drops_->placed);
    }
    std::string home() const { return folder / "home"; }
    std::string placed() const { return drops_->placed; }
    std::string stagingRoot() const { return home() + "/.cache/Corvessa/transfers"; }
    bool handle(Type type, const ZVBytes& payload, const ZVBytes& id = ZVBytes(16, 0x44)) {
        return side->bridge->handleMessage(fileMessageBytes(uint16_t(type), id, payload), std::nullopt);
    }
    std::vector<ZVFileMessage> sentOf(Type type) const {
        std::vector<ZVFileMessage> found;
        for (auto& message : side->sentMessages())
            if (message.type == type) found.push_back(message);
        return found;
    }
    std::vector<Range> requests() const {
        std::vector<Range> ranges;
        for (auto& message : sentOf(Type::dragRangeRequest)) {
            const uint8_t* p = message.payload.data();
            ranges.push_back({loadLE64(p), loadLE32(p + 8), loadLE32(p + 12), loadLE64(p + 16)});
        }
        return ranges;
    }
    // The dragResults sent: {status, success, reason}.
    std::vector<std::vector<uint32_t>> results() const {
        std::vector<std::vector<uint32_t>> found;
        for (auto& message : sentOf(Type::dragResult)) {
            const uint8_t* p = message.payload.data();
            found.push_back({loadLE32(p), loadLE32(p + 4), loadLE32(p + 8)});
        }
        return found;
    }
    bool answer(const Range& range, const std::string& content, uint32_t status = 0) {
        std::string data = status ? "" : content.substr(range.offset, range.length);
        return handle(Type::dragRangeData, Wire()
                                               .u64(range.request)
                                               .u32(range.entry)
                                               .u32(status)
                                               .u64(range.offset)
                                               .u32(uint32_t(data.size()))
                                               .text(data));
    }
    // Drag folders left in the staging root.
    std::vector<std::string> stagedDrags() const {
        std::vector<std::string> names;
        if (!fs::is_directory(stagingRoot())) return names;
        for (auto& entry : fs::directory_iterator(stagingRoot()))
            if (entry.path().filename().string().rfind("drag-", 0) == 0) names.push_back(entry.path().filename());
        return names;
    }
    static std::string contentOf(size_t size) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = char((i * 131) ^ (i >> 9));
        return content;
    }

    struct Drop {
        int32_t x;
        int32_t y;
        std::vector<std::string> roots;
        std::vector<std::string> names;
    };
    struct Drops {
        std::vector<Drop> list;
        std::string placed;
        std::vector<std::vector<std::string>> checked;  // the names each check was asked about
        std::vector<std::vector<uint32_t>> failed;      // {items, reason} of each failure reported
    };
    FakeClock clock{5'000'000'000};
    TemporaryFolder folder;
    std::shared_ptr<Drops> drops_ = std::make_shared<Drops>(Drops{{}, folder / "placed", {}, {}});
    std::shared_ptr<ZVFileReason> dropAnswer = std::make_shared<ZVFileReason>(ZVFileReason::none);
    std::shared_ptr<ZVFileReason> checkAnswer;  // none: the bridge has no check
    std::unique_ptr<BridgeUnderTest> side;
    const std::vector<uint32_t> success{0, 1, 0};
    static std::vector<uint32_t> failure(uint32_t reason) { return {0x80004005, 0, reason}; }
};

TEST_F(IncomingDrag, RangesAreAskedForOnlyOnceTheManifestIsComplete) {
    const std::vector<DragEntry> entries = {{"a", 3}, {"b", 4}, {"c", 5}};
    EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(3, entries)));
    EXPECT_EQ(requests().size(), 1u);  // a, wholly asked for

    side->sent->clear();
    const ZVBytes second(16, 0x45);
    EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(3, {entries[0], entries[1]}), second));
    EXPECT_TRUE(handle(Type::dragManifestPage, pagePayload(1, 2, {entries[2]}), second));
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(handle(Type::dragManifestEnd, Wire().u32(2).u32(3), second));
    EXPECT_EQ(requests(), (std::vector<Range>{{1, 0, 3, 0}}));
    EXPECT_TRUE(results().empty());
}

TEST_F(IncomingDrag, ManifestsThatDoNotMatchFailWithProtocol) {
    const std::vector<DragEntry> entries = {{"a", 3}, {"b", 4}, {"c", 5}};
    struct Case {
        const char* what;
        Type type;
        ZVBytes payload;
    };
    const std::vector<Case> cases = {
        {"page 2 first", Type::dragManifestPage, pagePayload(2, 2, {entries[2]})},
        {"first entry 1", Type::dragManifestPage, pagePayload(1, 1, {entries[2]})},
        {"an empty page", Type::dragManifestPage, pagePayload(1, 2, {})},
        {"more entries than announced", Type::dragManifestPage, pagePayload(1, 2, {entries[2], entries[2]})},
        {"an end before the last page", Type::dragManifestEnd, Wire().u32(1).u32(3)},
        {"an end of 9 bytes", Type::dragManifestEnd, Wire().u32(2).u32(3).u8(0)},
        {"a name the first page had", Type::dragManifestPage, pagePayload(1, 2, {{"a", 9}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(ZVMacFileRole::host);
        EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(3, {entries[0], entries[1]})));
        EXPECT_TRUE(handle(c.type, c.payload));
        EXPECT_EQ(results(), std::vector<std::vector<uint32_t>>{failure(11)});
        EXPECT_TRUE(stagedDrags().empty());
        EXPECT_EQ(side->bridge->incomingDrags.size(), 0u);
    }
}

TEST_F(IncomingDrag, EntriesAreCheckedBeforeAnythingIsAllocated) {
    struct Case {
        const char* what;
        std::vector<DragEntry> entries;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"folder with other attribute bits", {{"d", 0, true, 0, 0x90}}, true},
        // One name twice, folder or file: the drop is refused, not its item written twice.
        {"a folder twice", {{"d", 0, true}, {"d", 0, true}}, false},
        {"a file twice", {{"f", 3}, {"f", 3}}, false},
        {"file attributes on a folder", {{"d", 0, true, 0, 0x80}}, false},
        {"a folder with a size", {{"d", 1, true}}, false},
        {"a dot-dot component", {{"a\\..\\..\\x", 1}}, false},
        {"an empty component", {{"a\\\\b", 1}}, false},
        {"a leading separator", {{"\\a", 1}}, false},
        {"a name of 1025 bytes", {{std::string(1025, 'n'), 1}}, false},
        {"a name of 1024 bytes below folders",
         {{std::string(200, 'p') + "\\" + std::string(200, 'q') + "\\" + std::string(200, 'r') + "\\" +
               std::string(200, 's') + "\\" + std::string(220, 't'),
           0}},
         true},
        {"bytes that are not UTF-8", {{"\xff\xfe", 1}}, false},
        {"a file over the engine's entry limit", {{"big", 4'123'168'604'161ull}}, false},
        {"a file at the engine's entry limit", {{"big", 4'123'168'604'160ull}}, true},
        {"a drag over the engine's chunk limit", {{"big", 4'123'168'604'160ull}, {"one", 1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(ZVMacFileRole::host);
        EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(uint32_t(c.entries.size()), c.entries)));
        if (c.accepted) {
            EXPECT_TRUE(results().empty() || results() == std::vector<std::vector<uint32_t>>{success});
        } else {
            EXPECT_EQ(results(), std::vector<std::vector<uint32_t>>{failure(11)});
            EXPECT_TRUE(stagedDrags().empty());
            EXPECT_TRUE(requests().empty());
        }
        side->bridge->discardIncomingDrag(ZVBytes(16, 0x44));
    }
}

TEST_F(IncomingDrag, MalformedOrUnwantedExportsAreRefusedBeforeAnythingIsCreated) {
    const DragEntry file{"a", 1};
    ZVBytes badTotal = beginPayload(1, {file});
    storeLE32(badTotal.data() + 20, 99);
    struct Case {
        const char* what;
        ZVMacFileRole role;
        ZVBytes payload;
        uint32_t reason;
    };
    const std::vector<Case> cases = {
        {"the controller asked for none", ZVMacFileRole::controller, beginPayload(1, {file}), 6},
        {"a short head", ZVMacFileRole::host, ZVBytes(23, 0), 11},
        {"no entries announced", ZVMacFileRole::host, beginPayload(0, {}), 11},
        {"4097 entries announced", ZVMacFileRole::host, beginPayload(4097, {file}), 11},
        {"a wrong byte total", ZVMacFileRole::host, badTotal, 11},
        {"a wrong constant", ZVMacFileRole::host,
         Wire().u32(0).u32(0).u32(2).u32(1).u32(25).raw(entriesBytes({file})), 11},
        {"an entry cut short", ZVMacFileRole::host,
         Wire().u32(0).u32(0).u32(1).u32(1).u32(10).raw(ZVBytes(10, 0)), 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(c.role);
        EXPECT_TRUE(handle(Type::dragExportBegin, c.payload));
        EXPECT_EQ(results(), std::vector<std::vector<uint32_t>>{failure(c.reason)});
        EXPECT_TRUE(stagedDrags().empty());
        EXPECT_EQ(side->bridge->incomingDrags.size(), 0u);
    }
}

TEST_F(IncomingDrag, AtMostThirtyTwoRangesAreOutstanding) {
    const uint64_t size = 32 * 245'760ull + 1;
    const std::string content = contentOf(size);
    EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(1, {{"big", size}})));
    auto asked = requests();
    ASSERT_EQ(asked.size(), 32u);
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(asked[i], (Range{i + 1, 0, 245'760, i * 245'760ull}));
    side->sent->clear();
    EXPECT_TRUE(answer(asked[5], content));
    EXPECT_EQ(requests(), (std::vector<Range>{{33, 0, 1, 32 * 245'760ull}}));
    asked.push_back(requests()[0]);
    for (size_t i = 0; i < asked.size(); ++i)
        if (i != 5) {
            EXPECT_TRUE(answer(asked[i], content));
        }
    EXPECT_EQ(results(), std::vector<std::vector<uint32_t>>{success});
    EXPECT_EQ(readFile(placed() + "/big"), content);
}

TEST_F(IncomingDrag, AnswersInAnyOrderRebuildTheSameFilesOneAfterAnother) {
    const std::string first = contentOf(245'760 * 2 + 122'880);
    const std::string second = contentOf(1000);
    EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(2, {{"first", first.size()}, {"second", 1000}})));
    auto asked = requests();
    EXPECT_EQ(asked, (std::vector<Range>{{1, 0, 245'760, 0}, {2, 0, 245'760, 245'760}, {3, 0, 122'880, 491'520}}));
    side->sent->clear();
    EXPECT_TRUE(answer(asked[2], first));
    EXPECT_TRUE(answer(asked[0], first));
    EXPECT_TRUE(requests().empty());  // the next entry waits for the last answer
    EXPECT_TRUE(answer(asked[1], first));
    EXPECT_EQ(requests(), (std::vector<Range>{{4, 1, 1000, 0}}));
    EXPECT_TRUE(answer(requests()[0], second));
    EXPECT_EQ(results(), std::vector<std::vector<uint32_t>>{success});
    ASSERT_EQ(drops_->list.size(), 1u);
    EXPECT_EQ(drops_->list[0].x, 11);
    EXPECT_EQ(drops_->list[0].y, 22);
    EXPECT_EQ(readFile(placed() + "/first"), first);
    EXPECT_EQ(readFile(placed() + "/second"), second);
    EXPECT_TRUE(stagedDrags().empty());
}

// A folder with a four-range file and a two-range file: each file's ranges are all asked for at
// once and answered in the order given. A bad answer among outstanding ones ends the drag there:
// one failure, nothing more asked, the staging gone, the rest of the answers ignored, and the
// drag's slot free for the next export under the same ID.
TEST_F(IncomingDrag, OutstandingRangesAnsweredOutOfOrderOrFailingInTheMiddle) {
    const std::string big = contentOf(3 * 245'760 + 777);
    const std::string small = contentOf(245'760 + 10);
    const std::vector<DragEntry> entries = {{"a", 0, true}, {"a\\big", big.size()}, {"small", small.size()}};
    enum class Bad { none, refused, otherOffset };
    struct Case {
        const char* what;
        std::vector<size_t> bigOrder;  // indices into big's four requests
        Bad badAt2;                    // how the answer at the order's third place goes wrong
        std::vector<uint32_t> result;
    };
    const std::vector<Case> cases = {
        {"in order", {0, 1, 2, 3}, Bad::none, success},
        {"reversed", {3, 2, 1, 0}, Bad::none, success},
        {"interleaved, the short last range first", {3, 1, 0, 2}, Bad::none, success},
        {"a refused range in the middle", {0, 3, 1, 2}, Bad::refused, failure(1)},
        {"a range at another offset in the middle", {2, 0, 3, 1}, Bad::otherOffset, failure(11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(ZVMacFileRole::host);
        fs::remove_all(placed());
        fs::create_directories(placed());
        drops_->list.clear();
        EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(3, entries)));
        const auto asked = requests();
        ASSERT_EQ(asked.size(), 4u);
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(asked[i], (Range{i + 1, 1, i < 3 ? 245'760u : 777u, i * 245'760ull}));
        side->sent->clear();
        for (size_t place = 0; place < c.bigOrder.size(); ++place) {
            const Range& range = asked[c.bigOrder[place]];
            if (place == 2 && c.badAt2 == Bad::refused) {
                EXPECT_TRUE(answer(range, big, 0x80070057));
            } else if (place == 2 && c.badAt2 == Bad::otherOffset) {
                EXPECT_TRUE(handle(Type::dragRangeData, Wire()
                                                            .u64(range.request)
                                                            .u32(1)
                                                            .u32(0)
                                                            .u64(range.offset + 1)
                                                            .u32(100)
                                                            .text(big.substr(range.offset + 1, 100))));
            } else {
                EXPECT_TRUE(answer(range, big));
            }
        }
        if (c.badAt2 != Bad::none) {
            EXPECT_TRUE(requests().empty());
            EXPECT_EQ(results(), std::vector<std::vector<uint32_t>>{c.result});
            EXPECT_TRUE(drops_->list.empty());
            EXPECT_TRUE(stagedDrags().empty());
            EXPECT_EQ(side->bridge->incomingDrags.size(), 0u);
            side->sent->clear();
            EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(1, {{"again", 5}})));
            ASSERT_EQ(requests().size(), 1u);
            EXPECT_TRUE(answer(requests()[0], "again"));
            EXPECT_EQ(results(), std::vector<std::vector<uint32_t>>{success});
            EXPECT_EQ(readFile(placed() + "/again"), "again");
            continue;
        }
        const auto rest = requests();
        ASSERT_EQ(rest.size(), 2u);
        EXPECT_EQ(rest[0], (Range{5, 2, 245'760, 0}));
        EXPECT_EQ(rest[1], (Range{6, 2, 10, 245'760}));
        EXPECT_TRUE(answer(rest[1], small));
        EXPECT_TRUE(answer(rest[0], small));
        EXPECT_EQ(results(), std::vector<std::vector<uint32_t>>{c.result});
        EXPECT_EQ(readFile(placed() + "/a/big"), big);
        EXPECT_EQ(readFile(placed() + "/small"), small);
        EXPECT_TRUE(stagedDrags().empty());
    }
}

TEST_F(IncomingDrag, FoldersAndEmptyFilesNeedNoRangesAndTheRootsAreTheTopLevelItems) {
    const uint64_t may2020 = 116444736000000000ull + 1'589'000'000ull * 10'000'000ull;
    const std::vector<DragEntry> entries = {
        {"a", 0, true}, {"a\\x", 0, false, may2020}, {"a\\y", 0, false, 116444736000000000ull}, {"b", 0}};
    std::vector<std::string> seenRoots;
    EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(4, entries)));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(results(), std::vector<std::vector<uint32_t>>{success});
    ASSERT_EQ(drops_->list.size(), 1u);
    auto& roots = drops_->list[0].roots;
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(fs::path(roots[0]).filename(), "a");
    EXPECT_EQ(fs::path(roots[1]).filename(), "b");
    EXPECT_EQ(fs::path(roots[0]).parent_path().filename().string().rfind("drag-", 0), 0u);
    struct stat status {};
    ASSERT_EQ(::stat((placed() + "/a/x").c_str(), &status), 0);
    EXPECT_EQ(fs::file_size(placed() + "/a/x"), 0u);
    // The copy in the test's drop keeps no times; the staged file had them, checked below.
    EXPECT_TRUE(fs::exists(placed() + "/a/y"));
    EXPECT_TRUE(stagedDrags().empty());
}

TEST_F(IncomingDrag, AStagedFileGetsItsModificationTimeAfterItIsClosed) {
    const uint64_t may2020 = 116444736000000000ull + 1'589'000'000ull * 10'000'000ull;
    std::shared_ptr<std::vector<int64_t>> seen = std::make_shared<std::vector<int64_t>>();
    side = std::make_unique<BridgeUnderTest>(
        BridgeUnderTest::make(ZVMacFileRole::host, home(), "peer-1", [seen](ZVMacFileBridge::Configuration& configuration) {
            configuration.drop = [seen](int32_t, int32_t, const std::vector<std::string>& roots) {
                for (auto& root : roots) {
                    struct stat status {};
                    ::stat(root.c_str(), &status);
                    seen->push_back(status.st_mtim.tv_sec);
                }
                return ZVFileReason::none;
            };
        }));
    const int64_t before = int64_t(::time(nullptr)) - 5;
    EXPECT_TRUE(handle(Type::dragExportBegin,
                       beginPayload(3, {{"old", 0, false, may2020}, {"epoch", 0, false, 116444736000000000ull},
                                        {"data", 3, false, may2020}})));
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_TRUE(answer(requests()[0], "xyz"));
    ASSERT_EQ(seen->size(), 3u);
    EXPECT_EQ((*seen)[0], 1'589'000'000);
    EXPECT_GE((*seen)[1], before);
    EXPECT_EQ((*seen)[2], 1'589'000'000);
}

TEST_F(IncomingDrag, BadDataOrARefusedDropEndsTheDragWithOneResult) {
    const std::string content = contentOf(5000);
    struct Case {
        const char* what;
        std::function<ZVBytes(const Range&)> data;
        ZVFileReason dropAnswer;
        std::vector<uint32_t> result;
    };
    auto reply = [](uint64_t request, uint32_t entry, uint32_t status, uint64_t offset, const std::string& data,
                    std::optional<uint32_t> length = std::nullopt) {
        return ZVBytes(Wire()
                           .u64(request)
                           .u32(entry)
                           .u32(status)
                           .u64(offset)
                           .u32(length.value_or(uint32_t(data.size())))
                           .text(data));
    };
    const std::vector<Case> cases = {
        {"the exporter could not serve", [&](const Range& r) { return reply(r.request, 0, 0x80070057, 0, ""); }, ZVFileReason::none,
         failure(1)},
        {"a request never made", [&](const Range& r) { return reply(r.request + 7, 0, 0, 0, content); }, ZVFileReason::none,
         failure(11)},
        {"another offset", [&](const Range& r) { return reply(r.request, 0, 0, 1, content.substr(1, 4999)); }, ZVFileReason::none,
         failure(11)},
        {"data shorter than announced",
         [&](const Range& r) { return reply(r.request, 0, 0, 0, content.substr(0, 10), 5000); }, ZVFileReason::none, failure(11)},
        {"a head cut short", [&](const Range&) { return ZVBytes(10, 0); }, ZVFileReason::none, failure(11)},
        {"a drop refused with its reason", [&](const Range& r) { return reply(r.request, 0, 0, 0, content); },
         ZVFileReason::alreadyExists, failure(8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        *dropAnswer = c.dropAnswer;
        make(ZVMacFileRole::host);
        EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(1, {{"f", 5000}})));
        ASSERT_EQ(requests().size(), 1u);
        EXPECT_TRUE(handle(Type::dragRangeData, c.data(requests()[0])));
        EXPECT_EQ(results(), std::vector<std::vector<uint32_t>>{c.result});
        EXPECT_TRUE(stagedDrags().empty());
        // Data arriving after the end is ignored.
        EXPECT_TRUE(handle(Type::dragRangeData, reply(1, 0, 0, 0, content)));
        EXPECT_EQ(results().size(), 1u);
    }
}

// The application is asked about the top-level names once the manifest is complete and before
// any range: its refusal is the one result, at once, and it tells of it itself; a failure the
// bridge finds is reported to the application with the reason the exporter is sent.
TEST_F(IncomingDrag, TheCheckBeforeTheDataAndEveryFailureGiveTheirReason) {
    const std::string content = contentOf(5000);
    const std::vector<DragEntry> entries = {{"d", 0, true}, {"d\\x", 3}, {"f", content.size()}};
    struct Case {
        const char* what;
        std::optional<ZVFileReason> check;  // none: the bridge has no check
        std::function<void()> before;
        bool dataAsked;
        std::vector<std::vector<uint32_t>> results;
        std::vector<std::vector<uint32_t>> reported;  // by the bridge: {items, reason}
    };
    const std::vector<Case> cases = {
        {"no check", std::nullopt, {}, true, {success}, {}},
        {"the check lets it come", ZVFileReason::none, {}, true, {success}, {}},
        {"a name taken there", ZVFileReason::alreadyExists, {}, false, {failure(8)}, {}},
        {"a folder that cannot be written", ZVFileReason::notWritable, {}, false, {failure(4)}, {}},
        {"a staging root that cannot be made", ZVFileReason::none,
         [&] {
             fs::create_directories(fs::path(stagingRoot()).parent_path());
             std::ofstream(stagingRoot()) << "in the way";
         },
         false, {failure(5)}, {{3, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home());
        checkAnswer = c.check ? std::make_shared<ZVFileReason>(*c.check) : nullptr;
        drops_->checked.clear();
        drops_->failed.clear();
        make(ZVMacFileRole::host);
        if (c.before) c.before();
        EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(3, entries)));
        EXPECT_EQ(!requests().empty(), c.dataAsked);
        // Each answer may bring the next entry's requests.
        for (size_t done = 0; done < requests().size(); ++done) {
            const Range range = requests()[done];
            EXPECT_TRUE(answer(range, range.entry == 1 ? std::string("abc") : content));
        }
        EXPECT_EQ(results(), c.results);
        EXPECT_EQ(drops_->failed, c.reported);
        if (c.check && !c.before) {
            EXPECT_EQ(drops_->checked, (std::vector<std::vector<std::string>>{{"d", "f"}}));
        }
        EXPECT_TRUE(stagedDrags().empty());
        EXPECT_EQ(side->bridge->incomingDrags.size(), 0u);
    }
    // Data that fails in the middle is reported as the exporter is told.
    fs::remove_all(home());
    checkAnswer = std::make_shared<ZVFileReason>(ZVFileReason::none);
    drops_->failed.clear();
    make(ZVMacFileRole::host);
    EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(1, {{"f", content.size()}})));
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_TRUE(handle(Type::dragRangeData, ZVBytes(10, 0)));
    EXPECT_EQ(results(), std::vector<std::vector<uint32_t>>{failure(11)});
    EXPECT_EQ(drops_->failed, (std::vector<std::vector<uint32_t>>{{1, 11}}));
}

TEST_F(IncomingDrag, TheExportersCancelOrALostLinkDropsTheDragWithoutAnAnswer) {
    const std::string content = contentOf(500'000);
    EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(1, {{"f", content.size()}})));
    auto asked = requests();
    EXPECT_TRUE(answer(asked[0], content));
    ASSERT_EQ(stagedDrags().size(), 1u);
    EXPECT_TRUE(handle(Type::dragExportCancel, Wire().u32(9)));
    EXPECT_TRUE(stagedDrags().empty());
    EXPECT_TRUE(answer(asked[1], content));
    EXPECT_TRUE(results().empty());
    EXPECT_EQ(side->bridge->incomingDrags.size(), 0u);

    const ZVBytes second(16, 0x46);
    EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(1, {{"f", content.size()}}), second));
    ASSERT_EQ(stagedDrags().size(), 1u);
    {
        std::lock_guard<std::recursive_mutex> guard(side->bridge->lock());
        side->bridge->suspendForReconnect();
    }
    EXPECT_TRUE(stagedDrags().empty());
    EXPECT_EQ(side->bridge->incomingDrags.size(), 0u);
    EXPECT_TRUE(results().empty());
}

TEST_F(IncomingDrag, IncomingDragsCountTowardTheLimitOfThirtyTwoTransfers) {
    for (uint8_t i = 0; i < 32; ++i)
        EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(1, {{"f", 10}}), ZVBytes(16, uint8_t(0x80 + i))));
    EXPECT_EQ(side->bridge->incomingDrags.size(), 32u);
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(1, {{"f", 10}}), ZVBytes(16, 0x01)));
    EXPECT_EQ(results(), std::vector<std::vector<uint32_t>>{failure(10)});
    // Neither an export of this side's files nor an ordinary offer starts meanwhile.
    fs::create_directories(home() + "/items");
    writeFile(home() + "/items/f", "f");
    side->sent->clear();
    EXPECT_FALSE(side->bridge->beginDragExport({home() + "/items/f"}, 0, 0));
    EXPECT_FALSE(side->bridge->startOutgoingTransfer({home() + "/items/f"}, "/srv", false));
    EXPECT_TRUE(side->sent->empty());
}

// An exporter that stops answering holds no slot: 30 s after the last thing it sent (its begin,
// a page, a range) the drag fails as one whose range could not be read, its staging goes, and
// a new drag is taken again.
TEST_F(IncomingDrag, ADragWhoseExporterStopsAnsweringFailsAfterThirtySeconds) {
    constexpr uint64_t kSecond = 1'000'000'000;
    // Two ranges a file.
    const std::string content = contentOf(300'000);
    for (uint8_t i = 0; i < 32; ++i)
        EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(1, {{"f", content.size()}}), ZVBytes(16, uint8_t(0x80 + i))));
    // One of them, its first range answered 20 s in, waits from then on.
    clock.advance(20 * kSecond);
    auto asked = sentOf(Type::dragRangeRequest).front();
    const uint8_t* p = asked.payload.data();
    const Range range{loadLE64(p), loadLE32(p + 8), loadLE32(p + 12), loadLE64(p + 16)};
    ASSERT_TRUE(handle(Type::dragRangeData,
                       Wire().u64(range.request).u32(0).u32(0).u64(range.offset).u32(range.length).text(
                           content.substr(range.offset, range.length)),
                       asked.transferID));
    ASSERT_TRUE(results().empty());
    const ZVBytes busyID(16, 0x01);
    struct Step {
        uint64_t advance;
        size_t failed;  // dragResults sent by then
        size_t waiting;
    } steps[] = {{10 * kSecond, 0, 32}, {1, 31, 1}, {20 * kSecond - 1, 31, 1}, {1, 32, 0}};
    for (const auto& step : steps) {
        clock.advance(step.advance);
        side->bridge->tick();
        EXPECT_EQ(results().size(), step.failed);
        EXPECT_EQ(side->bridge->incomingDrags.size(), step.waiting);
    }
    for (const auto& result : results()) EXPECT_EQ(result, failure(1));
    EXPECT_TRUE(stagedDrags().empty());
    EXPECT_TRUE(handle(Type::dragExportBegin, beginPayload(1, {{"f", content.size()}}), busyID));
    EXPECT_EQ(results().size(), 32u) << "the new drag is not refused as busy";
    EXPECT_EQ(side->bridge->incomingDrags.size(), 1u);
}

}  // namespace
}  // namespace corvessa
