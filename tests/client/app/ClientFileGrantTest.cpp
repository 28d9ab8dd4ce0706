// The real controller obeys the session's grant for every file message its host sends: a test
// host on a loopback link admits the controller, started under one grant after another, and
// sends one message of each kind. What the grant does not allow is dropped as it arrives (the
// link takes it, nothing answers, the controller's home stays as it was); what it allows is
// served.
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "files/transfer/FileServiceTestSupport.h"
#include "files/transfer/ZVFileMessage.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVReliableDataWire.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/Crypto.h"
#include "support/ChildProcess.h"
#include "support/SendingThrough.h"
#include "support/StreamingTestHost.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TemporaryFolder;
using testing::Wire;
namespace fs = std::filesystem;

std::map<std::string, std::string> snapshotOf(const fs::path& home) {
    std::map<std::string, std::string> items;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
        struct stat status {};
        ::lstat(it->path().c_str(), &status);
        std::string value = std::to_string(status.st_mode) + ":";
        if (S_ISREG(status.st_mode)) value += testing::readFile(it->path().string());
        items[fs::relative(it->path(), home).string()] = value;
    }
    return items;
}

// The host's end: accepts hellos, keeps a file channel and every file message it receives.
class GrantingHost {
public:
    GrantingHost()
        : key_(platform::secureRandomBytes(32)),
          transport_(ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto")),
          channel_(reliabledata::hostChannel, 65536, std::nullopt) {
        transport_->configure("-", 0, key_, 12);
        thread_ = std::thread([this] { run(); });
    }
    ~GrantingHost() {
        stop_ = true;
        thread_.join();
    }
    const ZVBytes& key() const { return key_; }
    uint16_t port() const { return transport_->boundPort(); }
    bool accepted() const { return accepted_; }

    // Sends on the bulk lane (an untaken message holds back nothing); true once taken.
    bool sendTaken(const ZVBytes& message, std::chrono::milliseconds timeout) {
        auto taken = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!channel_.send(reliabledata::fileTag, {{message, ZVReliablePriority::bulk}},
                               [taken](bool acknowledged) { *taken = acknowledged; })) {
                return false;
            }
        }
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!*taken && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return *taken;
    }
    size_t answerCount(const ZVBytes& id) {
        std::lock_guard<std::mutex> guard(mutex_);
        size_t count = 0;
        for (const auto& message : received_)
            if (message.transferID == id) ++count;
        return count;
    }
    std::optional<ZVFileMessage> awaitAnswer(const ZVBytes& id, size_t earlier, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                size_t seen = 0;
                for (const auto& message : received_)
                    if (message.transferID == id && seen++ == earlier) return message;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

private:
    void run() {
        auto sendOperation = testing::sendingThrough(*transport_);
        while (!stop_) {
            ZVReceivedDatagram datagram;
            try {
                transport_->receiveDatagram(datagram);
                if (datagram.type == ZVPacketType::hello) {
                    sendOperation(ZVPacketType::accept, ZVBytes{1, 0, 0, 0});
                    accepted_ = true;
                } else if (datagram.type == ZVPacketType::ping) {
                    transport_->answerPing(datagram);
                } else if (datagram.type == reliabledata::fragmentPacketType) {
                    std::lock_guard<std::mutex> guard(mutex_);
                    channel_.receiveFragment(
                        datagram.payload,
                        [this](uint32_t tag, ZVByteView bytes) {
                            if (auto message = ZVFileMessage::decode(bytes); message && tag == reliabledata::fileTag)
                                received_.push_back(*message);
                            return true;
                        },
                        sendOperation);
                } else if (datagram.type == reliabledata::acknowledgementPacketType) {
                    std::lock_guard<std::mutex> guard(mutex_);
                    channel_.receiveAcknowledgement(datagram.payload);
                }
            } catch (const ZVWireError&) {
            }
            std::lock_guard<std::mutex> guard(mutex_);
            channel_.pump(sendOperation);
        }
    }

    ZVBytes key_;
    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    std::mutex mutex_;
    ZVReliableDataChannel channel_;
    std::vector<ZVFileMessage> received_;
    std::atomic<bool> stop_{false}, accepted_{false};
    std::thread thread_;
};

enum class Kind { list, offer, fetchedManifest, chunk, clipboardFiles, dragExportBegin, dragSelectionRequest };

struct KindCase {
    Kind kind;
    const char* name;
    uint32_t mask;  // the grant bits any one of which lets the controller take it from its host
    std::optional<ZVFileMessageType> answer;  // what comes back when it is taken
    uint32_t answerMask;                      // the grant bits under which the controller may send that
};

// The answers the controller may send to its host: refusals and listings go with the transfer
// traffic, a drag's result with the drag messages.
constexpr uint32_t kTransferTraffic = 0x50A, kDragTraffic = 0x810;

const KindCase kKinds[] = {
    {Kind::list, "list", 0x100, ZVFileMessageType::listError, kTransferTraffic},  // the controller serves no browsing
    // An offer into the controller's home, outside its receive folder.
    {Kind::offer, "manifest offer", 0x500, ZVFileMessageType::reject, kTransferTraffic},
    // The controller takes a fetch's answer only for a fetch of its own.
    {Kind::fetchedManifest, "manifest flag 0x20", 0x2, ZVFileMessageType::reject, kTransferTraffic},
    {Kind::chunk, "chunk", 0x50A, std::nullopt, 0},
    // An export it did not ask for with a drag selection of its own.
    {Kind::dragExportBegin, "dragExportBegin", 0x810, ZVFileMessageType::dragResult, kDragTraffic},
    // The controller is never asked for a drag selection.
    {Kind::dragSelectionRequest, "dragSelectionRequest", 0x800, ZVFileMessageType::reject, kTransferTraffic},
    // Served by making the announced folder ready in the controller's receive folder.
    {Kind::clipboardFiles, "clipboardFiles", 0x400, std::nullopt, 0},
};

// Where the controller gathers the clipboard files announced below: its downloads folder.
const char kClipboardFolder[] = "Downloads/Corvessa/.ZelvaneClipboard/03030303030303030303030303030303-1-0";

ZVBytes messageFor(Kind kind, const ZVBytes& id, const std::string& home) {
    auto plain = [&](ZVFileMessageType type, const ZVBytes& payload, uint32_t flags = 0) {
        ZVFileMessage message;
        message.type = type;
        message.flags = flags;
        message.transferID = id;
        message.payload = payload;
        return *message.encode();
    };
    auto manifestPayload = [&](bool fetched) {
        Wire wire;
        wire.u32(0).u32(1).u64(5).u64(0).u16(11).u8(0).u8(0).raw(ZVBytes(32, 7)).text("offered.txt");
        wire.u16(uint16_t(home.size())).text(home);
        if (fetched) wire.raw(ZVBytes(16, 9));
        return ZVBytes(wire);
    };
    switch (kind) {
        case Kind::list: return plain(ZVFileMessageType::listRequest, testing::listRequestPayload(64, home));
        case Kind::offer: return plain(ZVFileMessageType::manifest, manifestPayload(false), 0x01 | 0x02 | 0x08);
        case Kind::fetchedManifest:
            return plain(ZVFileMessageType::manifest, manifestPayload(true), 0x01 | 0x02 | 0x08 | 0x20);
        case Kind::chunk: return plain(ZVFileMessageType::chunk, Wire().u32(0).u32(5).u64(0).text("hello"));
        case Kind::clipboardFiles: {
            // Origin, generation 1, the entries' digest, the transfer, then the folder and one name.
            std::string folder = ".ZelvaneClipboard/03030303030303030303030303030303-1-0", name = "clip.txt";
            return plain(ZVFileMessageType::clipboardFiles, Wire()
                                                                .raw(ZVBytes(16, 3))
                                                                .u64(1)
                                                                .raw(ZVBytes(32, 4))
                                                                .raw(id)
                                                                .u16(uint16_t(folder.size()))
                                                                .u16(1)
                                                                .u32(uint32_t(2 + name.size()))
                                                                .text(folder)
                                                                .u16(uint16_t(name.size()))
                                                                .text(name));
        }
        case Kind::dragExportBegin: return plain(ZVFileMessageType::dragExportBegin, Wire().u32(0));
        case Kind::dragSelectionRequest: return plain(ZVFileMessageType::dragSelectionRequest, Wire().u32(10).u32(10));
    }
    return {};
}

TEST(ClientFileGrant, EveryFileMessageFromTheHostObeysTheGrant) {
    const std::optional<uint32_t> grants[] = {std::nullopt, 0x20, 0x2, 0x100, 0x400, 0x800, 0xD1A};
    uint8_t round = 0;
    for (auto grant : grants) {
        SCOPED_TRACE(grant ? "grant " + std::to_string(*grant) : std::string("no features token"));
        TemporaryFolder folder;
        const std::string home = folder.path().string();
        testing::writeFile(folder / "kept.txt", "kept");
        GrantingHost host;
        auto arguments = testing::controllerSessionArguments(host.port(), host.key(), "req-9", 11, "session-grant");
        arguments.push_back("-");
        if (grant) arguments.push_back("features1:req-9:" + std::to_string(*grant) + ":60:2");
        ChildProcess::Options options;
        options.environment["HOME"] = home;
        auto controller = ChildProcess::spawn(CORVESSA_CLIENT_BIN, arguments, options);
        ASSERT_TRUE(controller->waitForEvent("transport-connected"));
        ++round;

        for (const auto& c : kKinds) {
            SCOPED_TRACE(c.name);
            const bool allowed = grant && (*grant & c.mask) != 0;
            // The chunk belongs to the offered file.
            ZVBytes id(16, round);
            id[1] = uint8_t(c.kind == Kind::chunk ? Kind::offer : c.kind) + 1;
            const size_t earlier = host.answerCount(id);
            auto before = snapshotOf(folder.path());
            bool taken = host.sendTaken(messageFor(c.kind, id, home), allowed ? 3s : 30s);
            if (!allowed) {
                ASSERT_TRUE(taken);
                std::this_thread::sleep_for(500ms);
                EXPECT_EQ(host.answerCount(id), earlier);
                EXPECT_EQ(snapshotOf(folder.path()), before);
                continue;
            }
            if (c.kind == Kind::clipboardFiles) {
                bool ready = false;
                for (int i = 0; i < 2000 && !ready; ++i) {
                    ready = fs::is_directory(folder.path() / kClipboardFolder);
                    if (!ready) std::this_thread::sleep_for(10ms);
                }
                EXPECT_TRUE(ready);
                continue;
            }
            if (!c.answer) continue;
            // The controller's own grant keeps an answer it may not send.
            if ((*grant & c.answerMask) == 0) {
                std::this_thread::sleep_for(500ms);
                EXPECT_EQ(host.answerCount(id), earlier);
                continue;
            }
            auto answer = host.awaitAnswer(id, earlier, 20s);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->type, *c.answer);
        }
        controller->sendSignal(SIGTERM);
        EXPECT_TRUE(controller->waitForExit(30s));
    }
}

}  // namespace
}  // namespace corvessa
