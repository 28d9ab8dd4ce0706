// The real host obeys the session's grant for every file message a guest sends: a test
// controller on a loopback link, admitted under one grant after another, sends one message of
// each kind. What the grant does not allow is dropped as it arrives (the link takes it, nothing
// answers, the host's home stays as it was, byte for byte); what it allows is served. And a file
// offered without a destination lands in the user's downloads folder, wherever the desktop keeps
// it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>

#include "common/Hex.h"
#include "common/LittleEndian.h"
#include "files/transfer/FileServiceTestSupport.h"
#include "files/transfer/ZVFileMessage.h"
#include "files/transfer/ZVMacFileListingReplies.h"
#include "files/transfer/ZVMacTransferManifest.h"
#include "platform/Crypto.h"
#include "support/FileTestController.h"

using namespace corvessa;
using namespace corvessa::testing;
namespace fs = std::filesystem;

namespace {

enum class Kind {
    list,
    roots,
    mkdir,
    remove,
    offer,
    fetchedManifest,
    chunk,
    fetch,
    clipboardFiles,
    dragExportBegin,
    dragSelectionRequest
};

struct KindCase {
    Kind kind;
    const char* name;
    uint32_t mask;  // the grant bits any one of which lets the host take it
};

// Literal masks under which the host takes each kind from its guest.
const KindCase kKinds[] = {
    {Kind::list, "list", 0x2},
    {Kind::roots, "roots", 0x2},
    {Kind::mkdir, "mkdir", 0x2},
    {Kind::remove, "operation remove", 0x2},
    {Kind::offer, "manifest offer", 0xA},
    {Kind::fetchedManifest, "manifest flag 0x20", 0x100},
    {Kind::chunk, "chunk", 0x50A},
    {Kind::fetch, "fetch", 0x2},
    // A drop onto the host goes under the controller's drag bit, a drag out of it under the host's.
    {Kind::dragExportBegin, "dragExportBegin", 0x10},
    {Kind::dragSelectionRequest, "dragSelectionRequest", 0x800},
    {Kind::clipboardFiles, "clipboardFiles", 0x8},
};

// What the host answers, under the message's own ID, when it serves the kind. A fetch answers
// with a transfer of its own, clipboard files with a folder made ready for them, a drag
// selection request with an event to the parent. A manifest outside a clipboard set is placed
// only under the file panel's access (0x2), and refused otherwise.
std::optional<ZVFileMessageType> answerTo(Kind kind, uint32_t grant) {
    switch (kind) {
        case Kind::list: return ZVFileMessageType::listPage;
        case Kind::roots: return ZVFileMessageType::rootsPage;
        case Kind::mkdir:
        case Kind::remove: return ZVFileMessageType::operationResult;
        case Kind::offer:
        case Kind::fetchedManifest: return (grant & 0x2) ? ZVFileMessageType::accept : ZVFileMessageType::reject;
        case Kind::chunk: return ZVFileMessageType::chunkAck;
        // The begin announces no entries: the drag subsystem answers it with a failed result.
        case Kind::dragExportBegin: return ZVFileMessageType::dragResult;
        default: return std::nullopt;
    }
}

// Where the host gathers the clipboard files announced below: its downloads folder.
const char kClipboardFolder[] = "Downloads/Corvessa/.ZelvaneClipboard/03030303030303030303030303030303-1-0";

ZVBytes idFor(uint32_t grant, Kind kind) {
    ZVBytes id(16, 0);
    id[0] = uint8_t(grant);
    id[1] = uint8_t(grant >> 8);
    id[2] = uint8_t(kind) + 1;
    id[15] = 0x5A;
    return id;
}

ZVBytes messageFor(Kind kind, const ZVBytes& id, const fs::path& home) {
    const std::string h = home.string();
    auto plain = [&](ZVFileMessageType type, const ZVBytes& payload, uint32_t flags = 0) {
        return flaggedFileMessage(type, id, payload, flags);
    };
    switch (kind) {
        case Kind::list:
            return plain(ZVFileMessageType::listRequest, listRequestPayload(64, h));
        case Kind::roots:
            return plain(ZVFileMessageType::rootsRequest, {});
        case Kind::mkdir:
            return plain(ZVFileMessageType::mkdirRequest, bytesFromString(h + "/made"));
        case Kind::remove:
            return plain(ZVFileMessageType::operationRequest, operationPayload(4, {h + "/victim.txt"}, ""));
        case Kind::offer:
            return plain(ZVFileMessageType::manifest, oneFileOfferPayload(h, false), 0x01 | 0x02 | 0x08);
        case Kind::fetchedManifest:
            return plain(ZVFileMessageType::manifest, oneFileOfferPayload(h, true), 0x01 | 0x02 | 0x08 | 0x20);
        case Kind::chunk:
            return plain(ZVFileMessageType::chunk, Wire().u32(0).u32(5).u64(0).text("hello"));
        case Kind::fetch: {
            std::string secret = h + "/secret.txt", destination = "/tmp/fetched";
            return plain(ZVFileMessageType::fetchRequest, Wire()
                                                              .u32(1)
                                                              .u16(uint16_t(secret.size()))
                                                              .text(secret)
                                                              .u16(uint16_t(destination.size()))
                                                              .text(destination)
                                                              .u8(0));
        }
        case Kind::clipboardFiles:
            return plain(ZVFileMessageType::clipboardFiles,
                         clipboardFilesPayload(id, ".ZelvaneClipboard/03030303030303030303030303030303-1-0", "clip.txt"));
        case Kind::dragExportBegin:
            return plain(ZVFileMessageType::dragExportBegin, Wire().u32(0));
        case Kind::dragSelectionRequest:
            return plain(ZVFileMessageType::dragSelectionRequest, Wire().u32(10).u32(10).u32(1));
    }
    return {};
}

// A guest with only a file channel, for a host whose home is the folder given: what it sends is
// taken by the host once the acknowledgement of its last fragment comes back.
class GrantController : public FileTestController {
public:
    explicit GrantController(const fs::path& home)
        : FileTestController("grant-", {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}}),
          home(home) {}

    // "ZV_PEER" with the grant (none: no features token at all), then hello until admitted.
    bool start(std::optional<uint32_t> grant) {
        auto key = configurePeer(grant ? std::optional(std::to_string(*grant) + ":60:2") : std::nullopt);
        return key && connect(*key) && admit();
    }
    // Sends and runs the link until the host took the message.
    bool sendTaken(const ZVBytes& message, std::chrono::seconds timeout = 30s) {
        auto taken = std::make_shared<bool>(false);
        // Bulk: a message the host leaves untaken for now does not hold back the next one.
        if (!send(reliabledata::fileTag, message, ZVReliablePriority::bulk,
                  [taken](bool acknowledged) { *taken = acknowledged; }))
            return false;
        return runUntil([&] { return *taken; }, timeout);
    }
    // Runs the link until more than `earlier` messages with that ID came, or the time is up.
    std::vector<ZVFileMessage> awaitAnswer(const ZVBytes& id, size_t earlier, std::chrono::seconds timeout) {
        runUntil([&] { return answersFor(id).size() != earlier; }, timeout);
        return answersFor(id);
    }

    const fs::path home;
};

}  // namespace

TEST(HostFileGrant, EveryFileMessageObeysTheGrant) {
    const std::optional<uint32_t> grants[] = {std::nullopt, 0x20, 0x8, 0x2, 0x100, 0x400, 0x810, 0xD1A};
    for (auto grant : grants) {
        SCOPED_TRACE(grant ? "grant " + std::to_string(*grant) : std::string("no features token"));
        TemporaryFolder folder;
        writeFile(folder / "victim.txt", "victim");
        writeFile(folder / "secret.txt", "secret");
        writeFile(folder / "config.txt", "config");
        GrantController session(folder.path());
        ASSERT_TRUE(session.start(grant));

        for (const auto& c : kKinds) {
            SCOPED_TRACE(c.name);
            const bool allowed = grant && (*grant & c.mask) != 0;
            // The chunk belongs to the offered file.
            const ZVBytes id = idFor(grant.value_or(0), c.kind == Kind::chunk ? Kind::offer : c.kind);
            const size_t earlier = session.answersFor(id).size();
            auto before = folderSnapshot(session.home);
            bool taken = session.sendTaken(messageFor(c.kind, id, session.home), allowed ? 3s : 30s);
            if (!allowed) {
                ASSERT_TRUE(taken);
                // Taken means dropped: whatever it would have caused had begun by now.
                session.run(500ms);
                EXPECT_EQ(session.answersFor(id).size(), earlier);
                EXPECT_EQ(folderSnapshot(session.home), before);
                continue;
            }
            if (c.kind == Kind::fetch) {
                // The answer is an offer of the file under a transfer of the host's own, its
                // first entry naming the request it answers; accepted, the bytes follow.
                auto offerOf = [&]() -> std::optional<ZVFileMessage> {
                    for (const auto& m : session.received()) {
                        if (m.type == ZVFileMessageType::manifest && (m.flags & 0x20) && m.payload.size() >= 16 &&
                            ZVBytes(m.payload.end() - 16, m.payload.end()) == id)
                            return m;
                    }
                    return std::nullopt;
                };
                ASSERT_TRUE(session.runUntil([&] { return offerOf().has_value(); }));
                auto offer = *offerOf();
                EXPECT_EQ(offer.flags & 0x03, 0x03u) << "one entry, first and last";
                EXPECT_EQ(loadLE64(offer.payload.data() + 8), 6u);
                const std::string named(offer.payload.begin() + 60, offer.payload.begin() + 70);
                EXPECT_EQ(named, "secret.txt");
                ZVFileMessage accept;
                accept.type = ZVFileMessageType::accept;
                accept.transferID = offer.transferID;
                ASSERT_TRUE(session.sendTaken(*accept.encode()));
                auto chunks = [&] {
                    std::string bytes;
                    for (const auto& m : session.answersFor(offer.transferID)) {
                        if (m.type == ZVFileMessageType::chunk && m.payload.size() > 16)
                            bytes.append(m.payload.begin() + 16, m.payload.end());
                    }
                    return bytes;
                };
                EXPECT_TRUE(session.runUntil([&] { return chunks() == "secret"; })) << chunks();
                // The host then waits for the verdict on what it sent: its home rests from here on.
                EXPECT_TRUE(session.runUntil([&] {
                    auto answers = session.answersFor(offer.transferID);
                    return std::any_of(answers.begin(), answers.end(), [](const ZVFileMessage& m) {
                        return m.type == ZVFileMessageType::complete;
                    });
                }));
                continue;
            }
            if (c.kind == Kind::clipboardFiles) {
                EXPECT_TRUE(
                    session.runUntil([&] { return fs::is_directory(session.home / kClipboardFolder); }));
                continue;
            }
            // A chunk is acknowledged when its offer was taken too.
            const bool answered = answerTo(c.kind, *grant) && (c.kind != Kind::chunk || (*grant & 0x2) != 0);
            auto answers = session.awaitAnswer(id, earlier, answered ? 20s : 2s);
            answers.erase(answers.begin(), answers.begin() + ptrdiff_t(earlier));
            if (!answered) continue;
            // On a loaded machine a listing can make no progress for the scheduler's 2 s and be
            // answered "timed out" (or "busy"): served through the grant all the same, so it is
            // asked again under a fresh request ID.
            auto busyOrTimedOut = [](const ZVFileMessage& m) {
                if (m.type != ZVFileMessageType::listError) return false;
                auto page = decodeListPage(m.payload, true);
                return page && (page->error == 16 || page->error == 60);
            };
            for (uint8_t again = 1; c.kind == Kind::list && again <= 5 && !answers.empty() &&
                                    busyOrTimedOut(answers.front());
                 ++again) {
                ZVBytes retryID = id;
                retryID[14] = again;
                ASSERT_TRUE(session.sendTaken(messageFor(c.kind, retryID, session.home), 3s));
                answers = session.awaitAnswer(retryID, 0, 20s);
            }
            ASSERT_FALSE(answers.empty());
            EXPECT_EQ(answers.front().type, *answerTo(c.kind, *grant));
            switch (c.kind) {
                case Kind::mkdir: EXPECT_TRUE(fs::is_directory(session.home / "made")); break;
                case Kind::remove: EXPECT_FALSE(fs::exists(session.home / "victim.txt")); break;
                default: break;
            }
        }
        // The host names a drag selection request to its parent only when the grant let it in.
        bool dragAllowed = grant && (*grant & 0x800);
        EXPECT_EQ(session.host().waitForEvent("drag-selection-request", dragAllowed ? 20s : 1s).has_value(), dragAllowed);

        session.host().sendSignal(SIGTERM);
        EXPECT_EQ(session.host().waitForExit(), 0);
    }
}

// One 5-byte file offered without a destination, sent whole: where the host put it.
TEST(HostReceiveFolder, OfferedFilesLandInTheUsersDownloads) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& home)> arrange;
        const char* downloads;  // below home, as the file system has it
    } cases[] = {
        {"Downloads is a link to a relocated folder",
         [](const fs::path& home) {
             fs::create_directories(home / "disk/dl");
             fs::create_directory_symlink(home / "disk/dl", home / "Downloads");
         },
         "disk/dl"},
        {"the desktop names another downloads folder",
         [](const fs::path& home) {
             fs::create_directories(home / ".config");
             fs::create_directories(home / "Téléchargements");
             writeFile((home / ".config/user-dirs.dirs").string(),
                       "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
         },
         "Téléchargements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        c.arrange(folder.path());
        GrantController session(folder.path());
        ASSERT_TRUE(session.start(0x2));

        const std::string content = "hello";
        auto digest = platform::sha256(bytesFromString(content));
        ZVBytes sha(digest.begin(), digest.end());
        ZVBytes id(16, 0x44);
        auto encode = [&](ZVFileMessageType type, const ZVBytes& payload, uint32_t flags) {
            return flaggedFileMessage(type, id, payload, flags);
        };
        ZVBytes offer = Wire().u32(0).u32(1).u64(5).u64(0).u16(8).u8(0).u8(0).raw(sha).text("note.txt");
        ASSERT_TRUE(session.sendTaken(encode(ZVFileMessageType::manifest, offer, 0x01 | 0x02)));
        auto accepted = session.awaitAnswer(id, 0, 20s);
        ASSERT_FALSE(accepted.empty());
        ASSERT_EQ(accepted.front().type, ZVFileMessageType::accept) << hexStringFromData(accepted.front().payload);

        ASSERT_TRUE(session.sendTaken(
            encode(ZVFileMessageType::chunk, Wire().u32(0).u32(5).u64(0).text(content), 0)));
        auto entry = ZVMacTransferEntry::make("note.txt", std::nullopt, 5, 0, false, sha);
        entry.manifestPath = "note.txt";
        ASSERT_TRUE(session.sendTaken(encode(ZVFileMessageType::complete, manifestHash({entry}), 0)));
        bool verified = false;
        for (int i = 0; i < 400 && !verified; ++i) {
            for (const auto& m : session.answersFor(id))
                if (m.type == ZVFileMessageType::verifyOK) verified = true;
            if (!verified) session.run(50ms);
        }
        EXPECT_TRUE(verified);
        EXPECT_EQ(readFile((session.home / c.downloads / "Corvessa/note.txt").string()), content);

        session.host().sendSignal(SIGTERM);
        EXPECT_EQ(session.host().waitForExit(), 0);
    }
}

namespace {

// A SHA-256 of every item below a folder (its mode, and a file's bytes or a link's target),
// by relative path.
std::map<std::string, std::string> digestWalk(const fs::path& folder) {
    std::map<std::string, std::string> digests;
    for (const auto& [path, value] : folderSnapshot(folder)) {
        auto digest = platform::sha256(bytesFromString(value));
        digests[path] = hexStringFromData(ZVBytes(digest.begin(), digest.end()));
    }
    return digests;
}

ZVBytes attackID(uint32_t grant, uint8_t attack) {
    ZVBytes id(16, 0x61);
    id[0] = uint8_t(grant);
    id[1] = uint8_t(grant >> 8);
    id[2] = attack;
    return id;
}

}  // namespace

// What a controller may make the host write is what its grant reaches. Under clipboard files
// alone (0x8) a manifest is taken only into a clipboard set's own fresh folder: offers naming a
// destination and sets announced into an existing folder are refused as access denied, and a
// set whose name is taken meanwhile keeps both, unasked; no other byte of HOME changes. Drag
// bits alone take no offer, and a drop only under the controller's drag bit (0x10); the file
// panel's access (0x2) keeps its offers.
TEST(HostFileGrant, APeerWritesOnlyWhereItsGrantReaches) {
    const char kExistingSet[] = ".ZelvaneClipboard/03030303030303030303030303030303-7-0";
    const char kFreshSet[] = ".ZelvaneClipboard/03030303030303030303030303030303-9-0";
    for (uint32_t grant : {0x8u, 0x10u, 0x800u, 0x2u, 0xD1Au}) {
        SCOPED_TRACE("grant " + std::to_string(grant));
        TemporaryFolder folder;
        const fs::path home = folder / "home";
        const fs::path receive = home / "Downloads/Corvessa";
        fs::create_directories(home / ".config/autostart");
        fs::create_directories(receive / kExistingSet);
        writeFile((home / ".bashrc").string(), "original rc");
        writeFile((receive / kExistingSet / "report.txt").string(), "kept report");
        // The host's own state lives outside the HOME walked here.
        FileTestController controller("write-", {{"HOME", home.string()},
                                                 {"XDG_CONFIG_HOME", (home / ".config").string()},
                                                 {"XDG_CACHE_HOME", folder / "cache"},
                                                 {"XDG_DATA_HOME", folder / "data"}});
        auto key = controller.configurePeer(std::to_string(grant) + ":60:2");
        ASSERT_TRUE(key && controller.connect(*key) && controller.admit());
        auto before = digestWalk(home);
        const bool panel = grant & 0x2, clipboard = grant & 0x8;

        auto sendTaken = [&](const ZVBytes& message) { ASSERT_TRUE(controller.sendAcknowledged(message, 30s)); };
        // The first answer under the ID, or none within a while.
        auto answerTo = [&](const ZVBytes& id, bool expected) -> std::optional<ZVFileMessage> {
            controller.runUntil([&] { return !controller.answersFor(id).empty(); }, expected ? 20s : 1s);
            auto answers = controller.answersFor(id);
            if (answers.empty()) return std::nullopt;
            return answers.front();
        };
        auto expectDenied = [&](const std::optional<ZVFileMessage>& answer) {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->type, ZVFileMessageType::reject);
            EXPECT_EQ(loadLE32(answer->payload.data()), 6u) << "access denied";
        };
        // An offer's answer: `underPanel` where the panel's access is granted, access denied under
        // clipboard files alone, and none under any other grant.
        auto expectAnswer = [&](const std::optional<ZVFileMessage>& answer, ZVFileMessageType underPanel) {
            if (panel) {
                ASSERT_TRUE(answer);
                EXPECT_EQ(answer->type, underPanel);
            } else if (clipboard) {
                expectDenied(answer);
            } else {
                EXPECT_FALSE(answer);
            }
        };

        // 1. A plain offer naming the autostart folder as its destination.
        const ZVBytes autostart = attackID(grant, 1);
        sendTaken(helloOfferMessage(autostart, "evil.desktop", (home / ".config/autostart").string()));
        auto answer = answerTo(autostart, grant & 0xA);
        ASSERT_NO_FATAL_FAILURE(expectAnswer(answer, ZVFileMessageType::accept));

        // 2. An offer of .bashrc into HOME: under the panel the host asks about the existing file.
        const ZVBytes bashrc = attackID(grant, 2);
        sendTaken(helloOfferMessage(bashrc, ".bashrc", home.string()));
        answer = answerTo(bashrc, grant & 0xA);
        ASSERT_NO_FATAL_FAILURE(expectAnswer(answer, ZVFileMessageType::conflict));

        // 3. A clipboard set announced into an existing set's folder, then its manifest.
        const ZVBytes existing = attackID(grant, 3);
        sendTaken(clipboardAnnouncementMessage(existing, 7, kExistingSet, "report.txt"));
        sendTaken(helloOfferMessage(existing, "report.txt", std::nullopt));
        answer = answerTo(existing, grant & 0xA);
        // Refused as a set under the panel, the manifest is an ordinary offer into the receive folder.
        ASSERT_NO_FATAL_FAILURE(expectAnswer(answer, ZVFileMessageType::accept));

        // 4. A clipboard set into a fresh folder, whose one name is taken before its manifest
        // comes: both are kept, the host asks nobody.
        if (clipboard) {
            const ZVBytes fresh = attackID(grant, 4);
            sendTaken(clipboardAnnouncementMessage(fresh, 9, kFreshSet, "note.txt"));
            ASSERT_TRUE(controller.runUntil([&] { return fs::is_directory(receive / kFreshSet); }));
            writeFile((receive / kFreshSet / "note.txt").string(), "local note");
            sendTaken(helloOfferMessage(fresh, "note.txt", std::nullopt));
            answer = answerTo(fresh, true);
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->type, ZVFileMessageType::accept) << int(answer->type);
            sendTaken(flaggedFileMessage(ZVFileMessageType::chunk, fresh, Wire().u32(0).u32(5).u64(0).text("hello"), 0));
            auto sha = platform::sha256(bytesFromString("hello"));
            auto entry = ZVMacTransferEntry::make("note.txt", std::nullopt, 5, 0, false, ZVBytes(sha.begin(), sha.end()));
            entry.manifestPath = "note.txt";
            sendTaken(flaggedFileMessage(ZVFileMessageType::complete, fresh, manifestHash({entry}), 0));
            EXPECT_TRUE(controller.runUntil([&] {
                for (const auto& m : controller.answersFor(fresh))
                    if (m.type == ZVFileMessageType::verifyOK) return true;
                return false;
            }));
            EXPECT_EQ(readFile((receive / kFreshSet / "note.txt").string()), "local note");
            // The set's folder holds the two files and nothing else: the commit's retirement
            // folder went once it was empty.
            std::vector<std::string> contents;
            for (const auto& item : fs::directory_iterator(receive / kFreshSet)) {
                const std::string name = item.path().filename().string();
                contents.push_back(item.is_regular_file() ? readFile(item.path().string()) : name);
            }
            std::sort(contents.begin(), contents.end());
            EXPECT_EQ(contents, (std::vector<std::string>{"hello", "local note"}));
        }

        // 5. A drop onto the host's desktop: only a drag the controller may start (0x10) goes
        // on, the host asking for its bytes; under any other bit it is dropped unanswered.
        const ZVBytes drop = attackID(grant, 5);
        ZVBytes entry = Wire().u64(5).u64(0).u32(0x80).u16(11).u8(0).u8(0).text("dropped.txt");
        sendTaken(flaggedFileMessage(ZVFileMessageType::dragExportBegin, drop,
                                     Wire().u32(10).u32(10).u32(1).u32(1).u32(1).u32(uint32_t(entry.size())).raw(entry), 0));
        answer = answerTo(drop, grant & 0x10);
        if (grant & 0x10) {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->type, ZVFileMessageType::dragRangeRequest);
        } else {
            EXPECT_FALSE(answer);
        }

        if (!panel) {
            // Nothing outside the fresh set's folder changed, byte for byte.
            auto after = digestWalk(home);
            std::erase_if(after, [&](const auto& item) {
                return item.first.rfind((fs::path("Downloads/Corvessa") / kFreshSet).string(), 0) == 0;
            });
            EXPECT_EQ(after, before);
        }
        controller.host().sendSignal(SIGTERM);
        EXPECT_EQ(controller.host().waitForExit(), 0);
    }
}

// A flood of drag-selection requests costs the host one report and one answer: each newer
// request takes the parked one's place, the parent hears of the first once, and a listing asked
// for after the flood is answered as ever.
TEST(HostFileGrant, AFloodOfDragSelectionRequestsIsOneRequest) {
    TemporaryFolder folder;
    writeFile(folder / "listed.txt", "listed");
    GrantController session(folder.path());
    ASSERT_TRUE(session.start(0xD1A));
    constexpr int kRequests = 5000;
    auto idOf = [](int n) {
        ZVBytes id(16, 0x77);
        storeLE32(id.data(), uint32_t(n));
        return id;
    };
    for (int n = 0; n < kRequests; ++n) {
        const ZVBytes request =
            flaggedFileMessage(ZVFileMessageType::dragSelectionRequest, idOf(n), Wire().u32(10).u32(10).u32(1), 0);
        // A full channel takes it once the link has moved on.
        ASSERT_TRUE(session.runUntil([&] { return session.send(reliabledata::fileTag, request, ZVReliablePriority::control); }, 60s));
    }
    const ZVBytes listing(16, 0x78);
    ASSERT_TRUE(session.send(reliabledata::fileTag,
                             flaggedFileMessage(ZVFileMessageType::listRequest, listing,
                                                listRequestPayload(64, session.home.string()), 0),
                             ZVReliablePriority::control));
    auto answers = session.awaitAnswer(listing, 0, 60s);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front().type, ZVFileMessageType::listPage);
    // The last request, parked with no selection, is refused once its time is up; no other is answered.
    EXPECT_TRUE(session.runUntil([&] { return !session.answersFor(idOf(kRequests - 1)).empty(); }, 30s));
    session.run(500ms);
    size_t answered = 0;
    for (int n = 0; n < kRequests; ++n) answered += session.answersFor(idOf(n)).size();
    EXPECT_EQ(session.answersFor(idOf(kRequests - 1)).front().type, ZVFileMessageType::dragExportCancel);

    size_t reported = 0;
    for (const auto& line : session.host().skipped()) reported += line.find("\"drag-selection-request\"") != std::string::npos;
    for (const auto& line : session.host().drainOutput()) reported += line.find("\"drag-selection-request\"") != std::string::npos;
    // One parked request, reported once and answered once; only a pause of 750 ms between two
    // requests (a loaded machine) lets one run out, which then costs one more of each.
    EXPECT_EQ(reported, answered);
    EXPECT_GE(reported, 1u);
    EXPECT_LE(reported, 3u);
    session.host().sendSignal(SIGTERM);
    EXPECT_EQ(session.host().waitForExit(), 0);
}

// Drops whose controller never answers a range give their slots back: 32 drops claiming 10 GB
// each hold every transfer slot (an offer meanwhile is refused as busy) until each fails, 30 s
// after its last progress, with one dragResult and its staging gone; then an offer is served.
TEST(HostFileGrant, DropsThatStopAnsweringGiveTheirSlotsBack) {
    TemporaryFolder folder;
    const fs::path home = folder / "home";
    fs::create_directories(home);
    FileTestController session("stall-", {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}});
    auto key = session.configurePeer(std::string("3354:60:2"));
    ASSERT_TRUE(key && session.connect(*key) && session.admit());
    auto sendTaken = [&](const ZVBytes& message) { return session.sendAcknowledged(message, 30s); };
    auto idOf = [](uint8_t n) { return ZVBytes(16, uint8_t(0xA0 + n)); };
    auto answered = [&](const ZVBytes& id, ZVFileMessageType type) {
        for (const auto& m : session.answersFor(id))
            if (m.type == type) return true;
        return false;
    };
    const ZVBytes entry = Wire().u64(10'000'000'000ULL).u64(0).u32(0x80).u16(7).u8(0).u8(0).text("big.bin");
    const ZVBytes begin = Wire().u32(10).u32(10).u32(1).u32(1).u32(1).u32(uint32_t(entry.size())).raw(entry);
    for (uint8_t n = 0; n < 32; ++n) {
        ASSERT_TRUE(sendTaken(flaggedFileMessage(ZVFileMessageType::dragExportBegin, idOf(n), begin, 0)));
        ASSERT_TRUE(session.runUntil([&] { return answered(idOf(n), ZVFileMessageType::dragRangeRequest); }));
    }
    auto offer = [&](const ZVBytes& id) -> std::optional<ZVFileMessage> {
        EXPECT_TRUE(sendTaken(flaggedFileMessage(
            ZVFileMessageType::manifest, id,
            Wire().u32(0).u32(1).u64(5).u64(0).u16(8).u8(0).u8(0).raw(ZVBytes(32, 7)).text("note.txt"), 0x01 | 0x02)));
        session.runUntil([&] { return !session.answersFor(id).empty(); }, 30s);
        auto answers = session.answersFor(id);
        if (answers.empty()) return std::nullopt;
        return answers.front();
    };
    auto busy = offer(ZVBytes(16, 0x31));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->type, ZVFileMessageType::reject);
    EXPECT_EQ(loadLE32(busy->payload.data()), 10u) << "busy";

    auto allEnded = [&] {
        for (uint8_t n = 0; n < 32; ++n)
            if (!answered(idOf(n), ZVFileMessageType::dragResult)) return false;
        return true;
    };
    // The guest says hello now and then meanwhile, as a live controller's link does.
    for (int second = 0; second < 120 && !allEnded(); ++second) {
        session.hello();
        session.runUntil(allEnded, 1s);
    }
    ASSERT_TRUE(allEnded());
    for (uint8_t n = 0; n < 32; ++n) {
        auto result = session.answersFor(idOf(n)).back();
        ASSERT_EQ(result.type, ZVFileMessageType::dragResult);
        EXPECT_EQ(loadLE32(result.payload.data() + 4), 0u) << "failed";
    }
    for (const auto& item : fs::directory_iterator(home / ".cache/Corvessa/transfers"))
        EXPECT_NE(item.path().filename().string().rfind("drag-", 0), 0u) << item.path();
    auto served = offer(ZVBytes(16, 0x32));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->type, ZVFileMessageType::accept);
    session.host().sendSignal(SIGTERM);
    EXPECT_EQ(session.host().waitForExit(), 0);
}
