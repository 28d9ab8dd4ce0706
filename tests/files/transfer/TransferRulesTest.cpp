// The transfer engine's fixed rules as tables: the state machine, chunk arithmetic and bitmaps,
// registry keys, error numbers to reasons, progress rates, the parent-facing event lines, the
// "ZV_FILE_CONTROL" grammar, the peer's listing replies and the once-per-value diagnostics.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "FileServiceTestSupport.h"
#include "files/transfer/PeerTransferSession.h"
#include "files/transfer/ZVMacFileControlCommand.h"
#include "files/transfer/ZVMacFileListingReplies.h"
#include "files/transfer/ZVMacFileProtocolMismatchLog.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"
#include "files/transfer/ZVMacTransferManifest.h"
#include "files/transfer/ZVMacTransferProgress.h"
#include "platform/Crypto.h"

namespace corvessa {
namespace {

using testing::Wire;
using State = PeerTransferSession::State;

TEST(TransferStateMachine, AllowedMovesAreExactlyTheTable) {
    // Beyond staying put, and failed, cancelled and waitingReconnect from every live state.
    const std::map<State, std::set<State>> extra = {
        {State::offeringManifest, {State::awaitingAccept}},
        {State::awaitingAccept, {State::transferring, State::paused, State::awaitingConflict}},
        {State::transferring, {State::paused, State::awaitingConflict, State::verifying}},
        {State::paused, {State::awaitingAccept, State::transferring, State::awaitingConflict}},
        {State::awaitingConflict, {State::awaitingAccept, State::transferring, State::paused}},
        {State::verifying, {State::committing, State::awaitingVerifiedAck}},
        {State::committing, {State::awaitingVerifiedAck}},
        {State::awaitingVerifiedAck, {State::completed}},
        {State::waitingReconnect,
         {State::offeringManifest, State::awaitingAccept, State::transferring, State::paused, State::awaitingConflict,
          State::verifying, State::committing, State::awaitingVerifiedAck}},
    };
    const std::set<State> terminal = {State::completed, State::failed, State::cancelled};
    for (int f = 0; f < 12; ++f) {
        for (int t = 0; t < 12; ++t) {
            State from = State(f), to = State(t);
            bool expected = from == to;
            if (!terminal.count(from)) {
                expected = expected || to == State::failed || to == State::cancelled || to == State::waitingReconnect;
                auto more = extra.find(from);
                expected = expected || (more != extra.end() && more->second.count(to));
            }
            EXPECT_EQ(PeerTransferSession::canTransition(to, from), expected)
                << PeerTransferSession::stateName(from) << " -> " << PeerTransferSession::stateName(to);
        }
        EXPECT_EQ(PeerTransferSession::stateFromName(PeerTransferSession::stateName(State(f))), State(f));
    }
    EXPECT_FALSE(PeerTransferSession::stateFromName("Completed"));
    EXPECT_FALSE(PeerTransferSession::stateFromName(""));
}

TEST(TransferChunks, CountsLengthsAndBitmaps) {
    struct {
        uint64_t size, chunks, lastLength;
    } sizes[] = {{0, 0, 0}, {1, 1, 1}, {245760, 1, 245760}, {245761, 2, 1}, {1'000'000, 5, 16960},
                 {kMaximumEntryBytes, kMaximumTransferChunks, 245760}, {kMaximumEntryBytes + 1, 0, 0}};
    for (const auto& c : sizes) {
        EXPECT_EQ(transferChunkCount(c.size), c.chunks) << c.size;
        if (c.chunks) {
            EXPECT_EQ(transferChunkLength(c.size, c.chunks - 1), c.lastLength) << c.size;
        }
        EXPECT_EQ(transferChunkLength(c.size, c.chunks), 0u) << c.size;
    }
    EXPECT_EQ(ZVMacTransferEntry::make("a", std::nullopt, 245761, 0, false, ZVBytes(32)).chunks.size(), 2u);

    std::vector<bool> ninth(9, false);
    ninth[8] = true;
    EXPECT_EQ(packChunkBitmap(ninth), (ZVBytes{0x00, 0x01}));
    EXPECT_EQ(packChunkBitmap({}), ZVBytes{});
    EXPECT_EQ(packChunkBitmap({true, false, true}), ZVBytes{0x05});
    struct {
        ZVBytes bitmap;
        size_t count;
        bool reads;
    } unpacks[] = {{{0x00, 0x01}, 9, true}, {{0x00, 0x03}, 9, false}, {{0x00, 0x01}, 8, false},
                   {{}, 0, true},           {{0xFF}, 8, true},         {{0x00}, 0, false}};
    for (const auto& c : unpacks) {
        auto flags = chunkFlagsFromBitmap(c.bitmap, c.count);
        EXPECT_EQ(flags.has_value(), c.reads) << c.count;
        if (flags) {
            EXPECT_EQ(packChunkBitmap(*flags), c.bitmap);
        }
    }
    EXPECT_EQ(*chunkFlagsFromBitmap(ZVBytes{0x00, 0x01}, 9), ninth);
}

TEST(TransferRegistryKey, NamesPeerEpochAndTransfer) {
    const ZVBytes id = testing::requestID(7);
    std::string key = transferRegistryKey("peer", "EPOCH-1", id);
    ASSERT_EQ(key.size(), 65u);
    EXPECT_EQ(key[32], '-');
    auto digest = platform::sha256(bytesFromString("peer|EPOCH-1"));
    std::string prefix;
    static const char* digits = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) prefix += std::string{digits[digest[i] >> 4], digits[digest[i] & 15]};
    std::string suffix;
    for (uint8_t b : id) suffix += std::string{digits[b >> 4], digits[b & 15]};
    EXPECT_EQ(key, prefix + "-" + suffix);
    EXPECT_NE(key, transferRegistryKey("peer", "EPOCH-2", id));
    EXPECT_NE(key, transferRegistryKey("peer2", "EPOCH-1", id));
}

TEST(TransferReasons, ErrorNumbersMapAsReadingOrWriting) {
    struct {
        int32_t error;
        ZVFileReason reading, writing, transfer;
    } cases[] = {
        {0, ZVFileReason::none, ZVFileReason::none, ZVFileReason::unspecified},
        {1, ZVFileReason::accessDenied, ZVFileReason::notWritable, ZVFileReason::notWritable},
        {13, ZVFileReason::accessDenied, ZVFileReason::notWritable, ZVFileReason::notWritable},
        {2, ZVFileReason::notFound, ZVFileReason::notFound, ZVFileReason::notFound},
        {20, ZVFileReason::notFound, ZVFileReason::notFound, ZVFileReason::notFound},
        {28, ZVFileReason::diskFull, ZVFileReason::diskFull, ZVFileReason::diskFull},
        {69, ZVFileReason::diskFull, ZVFileReason::diskFull, ZVFileReason::diskFull},
        {30, ZVFileReason::notWritable, ZVFileReason::notWritable, ZVFileReason::notWritable},
        {16, ZVFileReason::inUse, ZVFileReason::inUse, ZVFileReason::inUse},
        {26, ZVFileReason::inUse, ZVFileReason::inUse, ZVFileReason::inUse},
        {17, ZVFileReason::alreadyExists, ZVFileReason::alreadyExists, ZVFileReason::alreadyExists},
        {66, ZVFileReason::alreadyExists, ZVFileReason::alreadyExists, ZVFileReason::alreadyExists},
        {89, ZVFileReason::cancelled, ZVFileReason::cancelled, ZVFileReason::cancelled},
        {12, ZVFileReason::busy, ZVFileReason::busy, ZVFileReason::busy},
        {35, ZVFileReason::busy, ZVFileReason::busy, ZVFileReason::busy},
        {60, ZVFileReason::unspecified, ZVFileReason::unspecified, ZVFileReason::busy},
        {94, ZVFileReason::unspecified, ZVFileReason::unspecified, ZVFileReason::verifyFailed},
        {100, ZVFileReason::unspecified, ZVFileReason::unspecified, ZVFileReason::protocol},
        {22, ZVFileReason::unspecified, ZVFileReason::unspecified, ZVFileReason::unspecified},
        {27, ZVFileReason::unspecified, ZVFileReason::unspecified, ZVFileReason::unspecified},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileReasonForErrno(c.error, false), c.reading) << c.error;
        EXPECT_EQ(fileReasonForErrno(c.error, true), c.writing) << c.error;
        EXPECT_EQ(transferReasonForErrno(c.error, true), c.transfer) << c.error;
    }
    EXPECT_EQ(transferReasonForErrno(13, false), ZVFileReason::accessDenied);
    EXPECT_EQ(fileReasonFromRaw(13), ZVFileReason::sourceChanged);
    EXPECT_FALSE(fileReasonFromRaw(14));
}

TEST(TransferProgressRate, SmoothsSamplesAndNeverOverflows) {
    ZVMacTransferRate rate;
    rate.sample(1'000'000'000, 0);  // the first publication takes no sample
    EXPECT_EQ(rate.smoothed, 0u);
    rate.sample(2'000'000'000, 1'000);
    EXPECT_EQ(rate.smoothed, 1'000u);
    rate.sample(3'000'000'000, 3'000);
    EXPECT_EQ(rate.smoothed, 1'250u);
    rate.sample(4'000'000'000, 10);  // fewer bytes: entries were reset; the rate stays
    EXPECT_EQ(rate.smoothed, 1'250u);
    EXPECT_EQ(rate.lastBytes, 10u);
    rate.sample(4'000'000'000, 1'000'000);  // no time passed: no sample
    EXPECT_EQ(rate.smoothed, 1'250u);

    ZVMacTransferRate huge;
    huge.sample(1, 0);
    huge.sample(2, UINT64_MAX);  // 2^64 bytes in one nanosecond
    EXPECT_EQ(huge.smoothed, UINT64_MAX);
    huge.sample(3, UINT64_MAX);
    EXPECT_EQ(huge.smoothed, UINT64_MAX - UINT64_MAX / 4 - 1);

    EXPECT_EQ(ZVMacTransferRate::etaSeconds(1000, 0), kUnknownEta);
    EXPECT_EQ(ZVMacTransferRate::etaSeconds(1001, 1000), 2u);
    EXPECT_EQ(ZVMacTransferRate::etaSeconds(UINT64_MAX, UINT64_MAX), 1u);
}

TEST(TransferEvents, LinesAreByteExact) {
    const ZVBytes id = testing::requestID(1);
    const std::string hex = "1f202122232425262728292a2b2c2d2e";
    ZVMacTransferProgress first;
    first.transferID = id;
    first.outgoing = true;
    first.state = ZVMacTransferState::offering;
    first.totalBytes = 491521;
    first.destination = "/Users/ann";
    EXPECT_EQ(first.eventJSON(), R"({"type":"file-progress","transferId":")" + hex +
                                     R"(","direction":"outgoing","state":2,"completed":0,"total":491521,)"
                                     R"("bytesPerSecond":0,"smoothedBytesPerSecond":0,"etaSeconds":null,"error":0,"reason":0})");
    ZVMacTransferProgress failed = first;
    failed.outgoing = false;
    failed.state = ZVMacTransferState::failed;
    failed.completedBytes = 245760;
    failed.bytesPerSecond = 1250;
    failed.etaSeconds = 197;
    failed.error = -5;
    failed.reason = 3;
    EXPECT_EQ(failed.eventJSON(), R"({"type":"file-progress","transferId":")" + hex +
                                      R"(","direction":"incoming","state":9,"completed":245760,"total":491521,)"
                                      R"("bytesPerSecond":1250,"smoothedBytesPerSecond":1250,"etaSeconds":197,"error":-5,"reason":3})");

    EXPECT_EQ((ZVMacTransferCleanupDeferral{id, "staging", 70}.eventJSON()),
              R"({"type":"file-cleanup-deferred","transferId":")" + hex + R"(","stage":"staging","error":70})");

    ZVMacTransferConflict conflict{id, 3, "/Users/ann/Downloads/\"Résumé\"/ü.txt"};
    EXPECT_EQ(conflict.eventJSON(), R"({"entryIndex":3,"path":"\/Users\/ann\/Downloads\/\"Résumé\"\/ü.txt","transferId":")" +
                                        hex + R"(","type":"file-conflict"})");
    EXPECT_EQ((ZVMacTransferConflict{id, 0, "bad \xff text"}.eventJSON()), "{}");
}

TEST(FileControlCommand, Grammar) {
    const std::string id = "000102030405060708090a0b0c0d0e0f";
    const std::string upper = "000102030405060708090A0B0C0D0E0F";
    using Action = ZVMacFileControlCommand::Action;
    struct Case {
        std::string line;
        std::optional<Action> action;
        int64_t index = 0;
        uint32_t decision = 0;
        bool all = false;
    } cases[] = {
        {"ZV_FILE_CONTROL pause " + id, Action::pause},
        {"ZV_FILE_CONTROL resume " + upper, Action::resume},
        {"ZV_FILE_CONTROL  cancel  " + id, Action::cancel},
        {"ZV_FILE_CONTROL retry " + id + " extra words", Action::retry},
        {"ZV_FILE_CONTROL conflict " + id + " 0 2 1", Action::conflict, 0, 2, true},
        {"ZV_FILE_CONTROL conflict " + id + " 17 4 0", Action::conflict, 17, 4, false},
        {"ZV_FILE_CONTROL pause " + id.substr(1), std::nullopt},
        {"ZV_FILE_CONTROL pause " + id + "0", std::nullopt},
        {"ZV_FILE_CONTROL pause " + id + "0f", std::nullopt},
        {"ZV_FILE_CONTROL pause " + id.substr(0, 31) + "g", std::nullopt},
        {"ZV_FILE_CONTROL pause", std::nullopt},
        {"ZV_FILE_CONTROLS pause " + id, std::nullopt},
        {"ZV_FILE_CONTROL stop " + id, std::nullopt},
        {"ZV_FILE_CONTROL conflict " + id + " 0 2 1 7", std::nullopt},
        {"ZV_FILE_CONTROL conflict " + id + " 0 0 1", std::nullopt},
        {"ZV_FILE_CONTROL conflict " + id + " 0 5 1", std::nullopt},
        {"ZV_FILE_CONTROL conflict " + id + " 0 2 2", std::nullopt},
        {"ZV_FILE_CONTROL conflict " + id + " -1 2 1", std::nullopt},
        {"ZV_FILE_CONTROL conflict " + id + " 0 2", std::nullopt},
        {"ZV_FILE_CONTROL pause " + id + " " + std::string(1024 - 55, 'x'), Action::pause},
        {"ZV_FILE_CONTROL pause " + id + " " + std::string(1025 - 55, 'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        auto command = parseFileControlCommand(c.line);
        ASSERT_EQ(command.has_value(), c.action.has_value());
        EXPECT_EQ(fileControlTransferID(c.line).has_value() || !c.action, true);
        if (!command) continue;
        EXPECT_EQ(command->action, *c.action);
        EXPECT_EQ(command->transferID, (ZVBytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
        if (command->action == Action::conflict) {
            EXPECT_EQ(command->entryIndex, c.index);
            EXPECT_EQ(uint32_t(command->decision), c.decision);
            EXPECT_EQ(command->applyToAll, c.all);
        }
    }
    EXPECT_EQ(dataFromHexString("aBc1"), (ZVBytes{0xAB, 0xC1}));
    EXPECT_FALSE(dataFromHexString("abc"));
    EXPECT_FALSE(dataFromHexString("zz"));
}

ZVBytes rootRecord(uint32_t drive, uint32_t ready, const std::string& path, const std::string& name) {
    return Wire().u32(drive).u32(ready).u64(1000).u64(400).u16(uint16_t(path.size())).u16(uint16_t(name.size()))
        .text(path).text(name);
}

ZVBytes entryRecord(uint32_t attributes, const std::string& name, bool directory) {
    return Wire().u32(attributes).u64(12).u64(34).u16(uint16_t(name.size())).u8(directory ? 1 : 0).u8(0).text(name);
}

ZVBytes listPage(const std::string& path, const std::vector<ZVBytes>& entries, uint32_t error = 0) {
    Wire wire;
    wire.u16(uint16_t(path.size())).u16(uint16_t(entries.size())).u32(2).u32(1).u32(error).text(path);
    for (const auto& entry : entries) wire.raw(entry);
    return wire;
}

TEST(ListingReplies, RootsPages) {
    struct Case {
        const char* name;
        ZVBytes payload;
        std::optional<size_t> roots;
    } cases[] = {
        {"no roots", Wire().u16(0).u16(2), 0},
        {"no roots and a byte more", Wire().u16(0).u16(2).u8(0), std::nullopt},
        {"style 3", Wire().u16(0).u16(3), std::nullopt},
        {"three bytes", Wire().u16(0).u8(2), std::nullopt},
        {"two roots", Wire().u16(2).u16(1).raw(rootRecord(3, 1, "C:\\", "System")).raw(rootRecord(2, 0, "D:/", "Data")), 2},
        {"relative root path", Wire().u16(1).u16(2).raw(rootRecord(3, 1, "home", "Home")), std::nullopt},
        {"count beyond the records", Wire().u16(2).u16(2).raw(rootRecord(3, 1, "/", "All")), std::nullopt},
        {"name not UTF-8", Wire().u16(1).u16(2).raw(rootRecord(3, 1, "/", "\xc3")), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto roots = decodeRootsPage(c.payload);
        ASSERT_EQ(roots.has_value(), c.roots.has_value());
        if (roots) {
            EXPECT_EQ(roots->size(), *c.roots);
        }
    }
    auto roots = *decodeRootsPage(cases[4].payload);
    EXPECT_EQ(roots[0], (ZVMacFileRoot{"System", "C:\\", true, 3, 400, 1000, ZVFileRootStyle::windows}));
    EXPECT_EQ(roots[1], (ZVMacFileRoot{"Data", "D:/", false, 2, 400, 1000, ZVFileRootStyle::windows}));
}

TEST(ListingReplies, ListPagesAndErrors) {
    struct Case {
        const char* name;
        ZVBytes payload;
        bool isError;
        std::optional<size_t> entries;
        std::vector<std::string> leftOut = {};
    } cases[] = {
        {"two entries", listPage("/Users/ann", {entryRecord(0x400, "link", false), entryRecord(0x10, "Docs", true)}), false, 2},
        {"trailing byte", Wire().raw(listPage("/Users/ann", {entryRecord(0, "a", false)})).u8(0), false, std::nullopt},
        // A name this side cannot show or reach is left out and named; the others stay.
        {"name ..", listPage("/", {entryRecord(0, "..", false), entryRecord(0, "a", false)}), false, 1, {".."}},
        {"name with a slash", listPage("/", {entryRecord(0, "a/b", false)}), false, 0, {"a/b"}},
        {"name with a backslash", listPage("C:\\", {entryRecord(0, "a\\b", false), entryRecord(0, "c", false)}), false, 1,
         {"a\\b"}},
        {"name with a tab", listPage("/", {entryRecord(0, "a\tb", false)}), false, 0, {"a\tb"}},
        {"name not UTF-8", listPage("/", {entryRecord(0, "a\xc3", false), entryRecord(0, "", false)}), false, 0,
         {"a?", ""}},
        {"relative folder", listPage("Users", {}), false, std::nullopt},
        {"error page", Wire().raw(listPage("whatever", {}, 0)).u32(0), true, 0},
        {"error page with entries", Wire().raw(listPage("/", {entryRecord(0, "a", false)})).u32(4), true, std::nullopt},
        {"error page too short", Wire().u16(0).u16(0).u32(0).u32(0).u32(0), true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = decodeListPage(c.payload, c.isError);
        ASSERT_EQ(page.has_value(), c.entries.has_value());
        if (page) {
            EXPECT_EQ(page->entries.size(), *c.entries);
            EXPECT_EQ(page->leftOutNames, c.leftOut);
        }
    }
    // A name running past the end of the page still makes the page unreadable.
    ZVBytes cut = listPage("/", {entryRecord(0, "abc", false)});
    cut.pop_back();
    EXPECT_FALSE(decodeListPage(cut, false).has_value());
    auto page = *decodeListPage(cases[0].payload, false);
    EXPECT_EQ(page.path, "/Users/ann");
    EXPECT_EQ(page.pageIndex, 2);
    EXPECT_TRUE(page.hasMore);
    EXPECT_EQ(page.entries[0], (ZVMacFileEntry{"link", "/Users/ann/link", 12, 34, false, true}));
    EXPECT_EQ(page.entries[1], (ZVMacFileEntry{"Docs", "/Users/ann/Docs", 12, 34, true, false}));
    auto error = *decodeListPage(cases[8].payload, true);
    EXPECT_EQ(error.error, 5);
    EXPECT_EQ(error.reason, ZVFileReason::unspecified);
    EXPECT_FALSE(error.hasMore);
    auto diskFull = *decodeListPage(Wire().raw(listPage("/x", {}, 28)).u32(3).bytes(), true);
    EXPECT_EQ(diskFull.error, 28);
    EXPECT_EQ(diskFull.reason, ZVFileReason::diskFull);
}

TEST(ListingReplies, JoiningNamesOntoPeerFolders) {
    struct {
        const char *name, *folder;
        std::optional<std::string> joined;
    } cases[] = {
        {"etc", "/", "/etc"},
        {"a.txt", "/Users/ann", "/Users/ann/a.txt"},
        {"a.txt", "C:\\Users", "C:\\Users\\a.txt"},
        {"a.txt", "C:\\", "C:\\a.txt"},
        {"a.txt", "D:/data", "D:/data/a.txt"},
        {"a.txt", "D:/", "D:/a.txt"},
        {"a.txt", "\\\\server\\share", "\\\\server\\share\\a.txt"},
        {"", "/", std::nullopt},
        {".", "/", std::nullopt},
        {"..", "/", std::nullopt},
        {"a", "relative", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(joinRemotePath(c.name, c.folder), c.joined) << c.name << " in " << c.folder;
}

TEST(TransferManifestFields, LengthPrefixedTextsAndComponents) {
    size_t offset = 0;
    EXPECT_FALSE(readLengthPrefixedText(ZVBytes{0, 0}, offset, false));
    EXPECT_EQ(offset, 2u);
    offset = 0;
    EXPECT_EQ(readLengthPrefixedText(ZVBytes{3, 0, 'a', 'b', 'c'}, offset, false), "abc");
    EXPECT_EQ(offset, 5u);
    offset = 0;
    EXPECT_FALSE(readLengthPrefixedText(ZVBytes{3, 0, 'a', 'b', 'c'}, offset, true));  // not absolute
    EXPECT_EQ(offset, 2u);
    offset = 0;
    EXPECT_FALSE(readLengthPrefixedText(ZVBytes{4, 0, 'a', 'b', 'c'}, offset, false));  // short
    offset = 0;
    EXPECT_FALSE(readLengthPrefixedText(ZVBytes{1, 0, 0xff}, offset, false));  // not UTF-8

    EXPECT_EQ(remotePathLastComponent("C:\\Users\\ann\\"), "ann");
    EXPECT_EQ(remotePathLastComponent("/srv/data//"), "data");
    EXPECT_EQ(remotePathLastComponent("name"), "name");
    EXPECT_EQ(remotePathLastComponent("//"), "");
    EXPECT_EQ(relativePathFirstComponent("a/b/c"), "a");
    EXPECT_EQ(relativePathFirstComponent("file"), "file");
}

TEST(FileDiagnostics, MismatchedVersionsAreWrittenOncePerVersion) {
    std::vector<std::string> lines;
    ZVMacFileProtocolMismatchLog log([&](const std::string& line) { lines.push_back(line); });
    ZVBytes version5 = Wire().text("ZVDF").u16(5).u16(13).u32(0).u32(0).u32(0).raw(ZVBytes(16, 0));
    ZVBytes version4 = Wire().text("ZVDF").u16(4).u16(9).u32(0).u32(0).u32(0).raw(ZVBytes(16, 0));
    ZVBytes version6 = Wire().text("ZVDF").u16(6).u16(13).u32(0).u32(0).u32(0).raw(ZVBytes(16, 0));
    EXPECT_EQ(log.report(ZVBytes(version5.begin(), version5.end() - 1)), std::nullopt);
    EXPECT_EQ(log.report(Wire().text("ZVDX").raw(ZVBytes(32, 0)).bytes()), std::nullopt);
    EXPECT_EQ(log.report(version4), std::nullopt);
    EXPECT_EQ(log.report(version5), 5);
    EXPECT_EQ(log.report(version5), 5);
    EXPECT_EQ(log.report(version6), 6);
    EXPECT_EQ(lines, (std::vector<std::string>{"ZV_FILE_PROTOCOL_MISMATCH version=5 supported=4",
                                               "ZV_FILE_PROTOCOL_MISMATCH version=6 supported=4"}));
}

}  // namespace
}  // namespace corvessa
