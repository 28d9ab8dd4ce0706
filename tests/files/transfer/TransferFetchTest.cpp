// Fetch requests: what the controller sends and keeps waiting, and how the host answers each
// request, with an offer naming the request or a refusal with its reason.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "TransferTestSupport.h"
#include "common/LittleEndian.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Type = ZVFileMessageType;

ZVBytes fetchPayload(const std::vector<std::string>& paths, const std::string& destination, uint8_t move) {
    Wire wire;
    wire.u32(uint32_t(paths.size()));
    for (const auto& path : paths) wire.u16(uint16_t(path.size())).text(path);
    return wire.u16(uint16_t(destination.size())).text(destination).u8(move);
}

TEST(TransferFetchRequests, WhatTheControllerSendsAndKeeps) {
    TemporaryFolder folder;
    std::atomic<bool> refuse{false};
    std::vector<ZVBytes> sent;
    auto side = BridgeUnderTest::make(ZVMacFileRole::controller, folder / "home", "host-1", [&](auto& c) {
        c.send = [&](const ZVBytes& message, ZVReliablePriority) {
            if (refuse) return false;
            sent.push_back(message);
            return true;
        };
    });
    fs::create_directories(folder / "home/Downloads");
    std::vector<std::string> failures;
    auto completion = [&](const ZVFetchResult& result) {
        failures.push_back(std::get<ZVFileTransferError>(result).message);
    };
    std::vector<std::string> many(129, "/etc");
    EXPECT_FALSE(side.bridge->requestRemoteItem(many, folder / "home/Downloads", false, completion));
    EXPECT_FALSE(side.bridge->requestRemoteItem({"/etc"}, "home/Downloads", false, completion));
    EXPECT_FALSE(side.bridge->requestRemoteItem({"/etc"}, folder / "home/missing", false, completion));
    EXPECT_FALSE(side.bridge->requestRemoteItem({"relative"}, folder / "home/Downloads", false, completion));
    EXPECT_TRUE(failures.empty());

    std::vector<ZVBytes> ids;
    for (int i = 0; i < 65; ++i) {
        auto id = side.bridge->requestRemoteItem({"C:\\Users\\ann\\file" + std::to_string(i)}, folder / "home/Downloads",
                                                 i % 2 == 0, completion);
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    // The 65th request made the first one give way.
    EXPECT_EQ(failures, std::vector<std::string>{"The remote computer did not answer the request."});
    EXPECT_EQ(side.bridge->pendingFetches.size(), 64u);
    EXPECT_FALSE(side.bridge->pendingFetches.lookup(side.bridge->transferKey(ids[0])));
    EXPECT_TRUE(side.bridge->pendingFetches.lookup(side.bridge->transferKey(ids[64])));

    auto first = *ZVFileMessage::decode(sent.at(1));
    EXPECT_EQ(first.type, Type::fetchRequest);
    EXPECT_EQ(first.transferID, ids[1]);
    EXPECT_EQ(first.payload, fetchPayload({"C:\\Users\\ann\\file1"}, folder / "home/Downloads", 0));

    refuse = true;
    failures.clear();
    EXPECT_FALSE(side.bridge->requestRemoteItem({"/etc"}, folder / "home/Downloads", false, completion));
    EXPECT_EQ(failures.back(), "Unable to request the remote item.");

    // The host's note of what its answer went without reaches the owner; one that does not read
    // is dropped.
    std::vector<std::pair<std::vector<ZVMacLeftOutItem>, uint32_t>> notes;
    side.bridge->onFetchLeftOut = [&](const ZVBytes&, const std::vector<ZVMacLeftOutItem>& items, uint32_t total) {
        notes.emplace_back(items, total);
    };
    const std::vector<ZVMacLeftOutItem> items{{"Tree/ln", 62}, {"Tree/secret", 13}};
    ZVBytes good = ZVMacFileBridge::encodeLeftOutNote(items);
    ZVBytes trailing = Wire().raw(good).u8(0).bytes();
    ZVBytes countless = Wire().u32(1).raw(ZVBytes(good.begin() + 4, good.end())).bytes();
    for (const ZVBytes& payload : {good, trailing, countless, ZVBytes{}}) {
        EXPECT_TRUE(side.bridge->handleMessage(fileMessageBytes(41, ids[5], payload), std::nullopt));
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, items);
    EXPECT_EQ(notes[0].second, 2u);

    // The host refuses a request: its waiter hears why, and the owner is told.
    std::vector<uint32_t> refused;
    side.bridge->onFetchRefused = [&](const ZVBytes&, const std::vector<std::string>&, uint32_t reason) {
        refused.push_back(reason);
    };
    std::optional<ZVFetchResult> answer;
    refuse = false;
    auto id = side.bridge->requestRemoteItem({"/x"}, folder / "home/Downloads", false,
                                             [&](const ZVFetchResult& result) { answer = result; });
    ASSERT_TRUE(id);
    EXPECT_TRUE(side.bridge->handleMessage(fileMessageBytes(12, *id, reasonPayload(10)), std::nullopt));
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<ZVFileTransferError>(*answer), (ZVFileTransferError{"The remote item was rejected.", 10u}));
    EXPECT_EQ(refused, std::vector<uint32_t>{10});

    // The host's answer finds the folder it was asked for gone: refused here as not found, the
    // owner told why and nothing made there.
    id = side.bridge->requestRemoteItem({"/x"}, folder / "home/Downloads", false, nullptr);
    ASSERT_TRUE(id);
    fs::remove(folder / "home/Downloads");
    ManifestEntry entry{"x", 1, false};
    ZVFileMessage answerManifest;
    answerManifest.type = Type::manifest;
    answerManifest.flags = manifestFlags(0, 1, entry, true, false, true);
    answerManifest.transferID = requestID(77);
    answerManifest.payload = manifestPayload(0, 1, entry, folder / "home/Downloads", *id);
    EXPECT_TRUE(side.bridge->handleMessage(*answerManifest.encode(), std::nullopt));
    EXPECT_EQ(refused, (std::vector<uint32_t>{10, 5}));
    EXPECT_FALSE(fs::exists(folder / "home/Downloads"));
}

TEST(TransferFetchRequests, HowTheHostAnswers) {
    TemporaryFolder folder;
    const std::string home = folder / "home";
    auto side = BridgeUnderTest::make(ZVMacFileRole::host, home, "controller-1", [&](auto& c) {
        c.filesystem = std::make_shared<ZVMacFileSystem>(home, home, home + "/volumes");  // only the home is served
    });
    fs::create_directories(home + "/linked");
    writeFile(home + "/a.txt", "a");
    fs::create_symlink(home + "/a.txt", home + "/linked/link");
    writeFile(folder / "outside.txt", "o");
    const std::string destination = "C:\\Users\\ann\\Downloads";
    struct Case {
        const char* name;
        ZVBytes payload;
        std::optional<uint32_t> reason;  // none: offered
    } cases[] = {
        {"one byte after the move byte", Wire().raw(fetchPayload({home + "/a.txt"}, destination, 0)).u8(0).bytes(), 11},
        {"no paths", fetchPayload({}, destination, 0), 11},
        {"a relative path", fetchPayload({"a.txt"}, destination, 0), 11},
        {"a destination that is no peer path", fetchPayload({home + "/a.txt"}, "Downloads", 0), 11},
        {"a path outside what is served", fetchPayload({folder / "outside.txt"}, destination, 0), 6},
        {"a missing path", fetchPayload({home + "/missing"}, destination, 0), 5},
        {"a move byte of 2 is a move", fetchPayload({home + "/a.txt"}, destination, 2), std::nullopt},
    };
    uint8_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVBytes request = requestID(seed++);
        side.sent->clear();
        EXPECT_TRUE(side.bridge->handleMessage(fileMessageBytes(6, request, c.payload), std::nullopt));
        ASSERT_FALSE(side.sent->empty());
        auto reply = side.sentMessages().back();
        if (c.reason) {
            EXPECT_EQ(reply.type, Type::reject);
            EXPECT_EQ(reply.transferID, request);
            EXPECT_EQ(reply.payload, reasonPayload(*c.reason));
            continue;
        }
        EXPECT_EQ(reply.type, Type::manifest);
        EXPECT_EQ(reply.flags, 0x01u | 0x02 | 0x08 | 0x10 | 0x20);
        EXPECT_EQ(ZVBytes(reply.payload.end() - 16, reply.payload.end()), request);
        EXPECT_EQ(reply.manifestFetchID(), request);
    }

    // A folder holding a link, a name that cannot travel, a pipe and a folder that cannot be read
    // goes without them, and the controller hears which items were left out and why.
    fs::create_directories(home + "/linked/locked");
    writeFile(home + "/linked/z.txt", "z");
    writeFile(home + "/linked/bad\\name", "b");
    ASSERT_EQ(::mkfifo((home + "/linked/pipe").c_str(), 0600), 0);
    fs::permissions(home + "/linked/locked", fs::perms::none);
    const bool readable = ::access((home + "/linked/locked").c_str(), R_OK) == 0;  // run as root
    side.sent->clear();
    ZVBytes request = requestID(seed++);
    EXPECT_TRUE(side.bridge->handleMessage(fileMessageBytes(6, request, fetchPayload({home + "/linked"}, destination, 0)),
                                           std::nullopt));
    fs::permissions(home + "/linked/locked", fs::perms::owner_all);
    auto replies = side.sentMessages();
    ASSERT_EQ(replies.size(), readable ? 4u : 3u);
    EXPECT_EQ(replies[0].type, Type::manifest);
    EXPECT_EQ(replies[0].flags, 0x01u | 0x04 | 0x08 | 0x20);
    EXPECT_EQ(replies[replies.size() - 2].type, Type::manifest);
    EXPECT_EQ(replies[replies.size() - 2].flags, 0x02u);
    EXPECT_EQ(replies.back().type, Type::operationProgress);
    EXPECT_EQ(replies.back().transferID, request);
    auto note = ZVMacFileBridge::decodeLeftOutNote(replies.back().payload);
    ASSERT_TRUE(note);
    std::vector<ZVMacLeftOutItem> expected{{"linked/bad\\name", 92}, {"linked/link", 62}};
    if (!readable) expected.push_back({"linked/locked", 13});
    expected.push_back({"linked/pipe", 22});
    EXPECT_EQ(note->first, expected);
    EXPECT_EQ(note->second, uint32_t(expected.size()));

    // A full house answers busy.
    {
        std::lock_guard<std::recursive_mutex> guard(side.bridge->manifestLock());
        while (side.bridge->transfers.size() < 32)
            side.bridge->registerSession(side.bridge->makeSession(requestID(uint8_t(100 + side.bridge->transfers.size())), true));
    }
    side.sent->clear();
    EXPECT_TRUE(side.bridge->handleMessage(fileMessageBytes(6, requestID(90), fetchPayload({home + "/a.txt"}, destination, 0)),
                                           std::nullopt));
    EXPECT_EQ(side.sentMessages().back().payload, reasonPayload(10));
}

}  // namespace
}  // namespace corvessa
