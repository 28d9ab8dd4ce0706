// A test-only program: one file bridge over a real sealed transport on loopback, with its own
// home, peer identity and key, run as the programs run theirs (a receive loop that feeds the
// reliable data channel, ticks the bridge every 10 ms and pumps). Tests start it as a child
// process, drive it through standard input and kill it with SIGKILL to see what survives.
//
//   corvessa-file-peer --role host|controller --home DIR --peer IDENTITY --key HEX64
//                      --port N --remote-port M --epoch E [--hold-after N] [--block-at STEP]
//                      [--die-before-record STEP] [--descriptor-limit N]
//
// Input lines: "offer PATH DESTINATION [move]", "ZV_FILE_CONTROL ...", "reconnect" (the link was
// lost and came back: transfers are parked and restored), "release" (stop holding chunks).
// Output lines: the bridge's "ZV_EVENT" lines, and
//   OFFERED <id> | OFFER-REFUSED        RESTORED (the journal was read back)
//   SENT chunk <entry> <offset>         SENT chunkAck <entry> <contiguous> <bitmap>
//   SENT resume <entry> <contiguous> <bitmap hex> <flags>
//   HOLDING (a chunk beyond the first --hold-after ones handed over is no longer taken)
//   BOUNDARY <step> <detail>            BLOCKED (at the --block-at step, for good)
//   DYING <step> (--die-before-record: the data the checkpoint of that step vouches for was
//   flushed and the checkpoint is not in place yet; the process kills itself)
// --descriptor-limit lowers the process's limit of open descriptors before anything is opened.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <csignal>

#include <sys/resource.h>

#include "common/EventLine.h"
#include "common/Hex.h"
#include "common/LittleEndian.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/transfer/ZVFileChannelHooks.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacFileRequestDispatcher.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVReliableDataWire.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/PropertyList.h"
#include "tests/support/ForwardingJournal.h"

using namespace corvessa;

namespace {

void say(const std::string& line) { writeStandardOutput(line + "\n"); }

// Notes what the bridge sends that the tests count.
void noteSent(const ZVBytes& bytes) {
    auto message = ZVFileMessage::decode(bytes);
    if (!message) return;
    const ZVBytes& p = message->payload;
    switch (message->type) {
        case ZVFileMessageType::chunk:
            say("SENT chunk " + std::to_string(loadLE32(p.data())) + " " + std::to_string(loadLE64(p.data() + 8)));
            break;
        case ZVFileMessageType::chunkAck:
            say("SENT chunkAck " + std::to_string(loadLE32(p.data())) + " " + std::to_string(loadLE64(p.data() + 8)) +
                " " + std::to_string(loadLE64(p.data() + 16)));
            break;
        case ZVFileMessageType::resume:
            if (p.size() >= 70)
                say("SENT resume " + std::to_string(loadLE32(p.data() + 54)) + " " +
                    std::to_string(loadLE64(p.data() + 62)) + " " +
                    hexStringFromData(ZVByteView(p).subspan(70)) + " " + std::to_string(message->flags));
            break;
        default: break;
    }
}

// The real journal; at the checkpoint whose transition key ends in "|" + dieAt, the process
// kills itself before the checkpoint is put in place (a chunk's data is flushed before its
// record is written).
class DyingJournal : public testing::ForwardingJournal {
public:
    DyingJournal(std::shared_ptr<ZVMacTransferJournal> inner, std::string dieAt)
        : ForwardingJournal(std::move(inner)), dieAt_(std::move(dieAt)) {}

protected:
    bool admitWrite(std::string_view, ZVByteView, ZVByteView plaintext) override {
        if (!dieAt_.empty() && transitionStep(plaintext) == dieAt_) {
            say("DYING " + dieAt_);
            std::raise(SIGKILL);
        }
        return true;
    }

private:
    static std::string transitionStep(ZVByteView plaintext) {
        try {
            auto key = platform::PropertyList::decodeBinary(plaintext).at("transitionKey").asString();
            return key.substr(key.rfind('|') + 1);
        } catch (const std::exception&) {
            return {};
        }
    }
    const std::string dieAt_;
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    auto option = [&](const std::string& name) {
        auto found = options.find(name);
        if (found == options.end()) {
            std::cerr << "missing " << name << "\n";
            std::exit(2);
        }
        return found->second;
    };
    if (options.count("--descriptor-limit")) {
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = rlim_t(std::stoul(options["--descriptor-limit"]));
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    }
    const bool host = option("--role") == "host";
    const std::string home = option("--home");
    const auto key = decodeSessionKeyHex(option("--key"));
    if (!key) return 2;
    const int holdAfter = options.count("--hold-after") ? std::stoi(options["--hold-after"]) : -1;
    const std::string blockAt = options.count("--block-at") ? options["--block-at"] : "";

    auto transport = ZVSecureDatagramTransport::create(host ? kHostRole : kControllerRole,
                                                       uint16_t(std::stoi(option("--port"))), 10, "127.0.0.1");
    transport->configure("127.0.0.1", uint16_t(std::stoi(option("--remote-port"))), *key,
                         uint32_t(std::stoul(option("--epoch"))));
    auto channel = std::make_shared<ZVReliableDataChannel>(
        host ? reliabledata::hostChannel : reliabledata::controllerChannel, 65536, std::nullopt);

    std::weak_ptr<ZVReliableDataChannel> weakChannel = channel;
    // A session that grants every file feature.
    ZVFileGrant everything{[lock = std::make_shared<std::recursive_mutex>()] { return lock; },
                           [](uint32_t) { return true; }};
    auto hooks = makeFileChannelHooks([weakChannel] { return weakChannel.lock(); },
                                      host ? hostFileMessageMasks : controllerFileMessageMasks, std::move(everything));
    ZVMacFileBridge::Configuration configuration;
    configuration.role = host ? ZVMacFileRole::host : ZVMacFileRole::controller;
    configuration.filesystem = std::make_shared<ZVMacFileSystem>(home, "/", home + "/volumes");
    configuration.peerIdentity = option("--peer");
    configuration.receiveRoot = home + "/Downloads/Corvessa";
    configuration.stagingRoot = home + "/.cache/Corvessa/transfers";
    configuration.journal = std::make_shared<DyingJournal>(
        ZVMacTransferJournal::create(home + "/.cache/Corvessa/transfers/resume",
                                     home + "/.local/share/corvessa/transfer-journal.key"),
        options.count("--die-before-record") ? options["--die-before-record"] : "");
    configuration.send = [send = hooks.send](const ZVBytes& message, ZVReliablePriority priority) {
        bool sent = send(message, priority);
        if (sent) noteSent(message);
        return sent;
    };
    configuration.sendBatch = hooks.sendBatch;
    configuration.roomFor = hooks.roomFor;
    configuration.allowsPeerFileAccess = [] { return true; };
    configuration.transactionBoundary = [blockAt](const std::string& step, const std::string& detail) {
        say("BOUNDARY " + step + " " + detail);
        if (step != blockAt) return;
        say("BLOCKED");
        // Held here until the test kills the process.
        std::mutex never;
        std::condition_variable forever;
        std::unique_lock<std::mutex> guard(never);
        forever.wait(guard, [] { return false; });
    };
    auto bridge = ZVMacFileBridge::create(std::move(configuration));
    bridge->onProgress = [](const ZVMacTransferProgress& progress) { emitEventLine(progress.eventJSON()); };
    bridge->onConflict = [](const ZVMacTransferConflict& conflict) { emitEventLine(conflict.eventJSON()); };
    bridge->onCleanupDeferred = [](const ZVMacTransferCleanupDeferral& deferral) { emitEventLine(deferral.eventJSON()); };
    auto dispatcher = ZVMacFileRequestDispatcher::create(bridge, host ? ZVMacFileRequestSchedulerSettings::hostDispatcher()
                                                                      : ZVMacFileRequestSchedulerSettings::controllerDispatcher());
    dispatcher->scheduler()->activate();

    auto restored = [](MacFileTransferExecutor::Work work) {
        return [work = std::move(work)](const MacFileTransferContext& context) {
            bool result = work(context);
            say("RESTORED");
            return result;
        };
    };
    // What an earlier run left in the journal comes back first: interrupted commits of any peer,
    // then this peer's transfers.
    bridge->transferExecutor()->submitBarrier(bridge->restoreInterruptedCommitsWork());
    bridge->transferExecutor()->submitBarrier(restored(bridge->resumeFromJournalWork()));

    std::atomic<bool> running{true};
    std::atomic<bool> holding{holdAfter >= 0};
    // The chunks handed to the dispatcher, by transfer, entry and offset. One it answers "not
    // delivered" while its work stays queued is written all the same (a busy executor, as on a
    // loaded machine), so every chunk handed over counts, and only once however often it comes.
    std::set<std::string> chunksTaken;
    std::thread receiver([&] {
        auto sendOperation = [&](uint8_t type, ZVByteView payload) {
            try {
                transport->sendApplicationDatagram(type, payload);
                return true;
            } catch (const ZVWireError&) {
                return false;
            }
        };
        bool saidHolding = false;
        auto deliver = [&](uint32_t tag, ZVByteView message) {
            if (tag != reliabledata::fileTag) return false;
            auto decoded = ZVFileMessage::decode(message);
            bool chunk = decoded && decoded->type == ZVFileMessageType::chunk && decoded->payload.size() >= 16;
            std::string key;
            if (chunk) {
                key = hexStringFromData(decoded->transferID) + ":" + std::to_string(loadLE32(decoded->payload.data())) +
                      ":" + std::to_string(loadLE64(decoded->payload.data() + 8));
                if (holding && !chunksTaken.count(key) && chunksTaken.size() >= size_t(holdAfter)) {
                    if (!saidHolding) say("HOLDING");
                    saidHolding = true;
                    return false;
                }
                chunksTaken.insert(key);
            }
            return deliverFileMessage(*dispatcher, message);
        };
        ZVReceivedDatagram datagram;
        while (running) {
            try {
                transport->receiveDatagram(datagram);
                if (datagram.type == reliabledata::fragmentPacketType) {
                    channel->receiveFragment(datagram.payload, deliver, sendOperation);
                } else if (datagram.type == reliabledata::acknowledgementPacketType) {
                    channel->receiveAcknowledgement(datagram.payload);
                }
            } catch (const ZVWireError&) {
            }
            bridge->tick();
            channel->pump(sendOperation);
        }
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("offer ", 0) == 0) {
            std::string rest = line.substr(6);
            size_t space = rest.find(' ');
            std::string path = rest.substr(0, space);
            std::string tail = space == std::string::npos ? "" : rest.substr(space + 1);
            bool move = tail.size() > 5 && tail.substr(tail.size() - 5) == " move";
            std::string destination = move ? tail.substr(0, tail.size() - 5) : tail;
            auto id = bridge->startOutgoingTransfer({path}, destination, move);
            say(id ? "OFFERED " + hexStringFromData(*id) : "OFFER-REFUSED");
        } else if (line.rfind("ZV_FILE_CONTROL ", 0) == 0) {
            bridge->submitFileControlCommand(line);
        } else if (line == "reconnect") {
            bridge->transferExecutor()->deactivate(bridge->disconnectWork());
            channel->reset();
            bridge->transferExecutor()->activate(restored(bridge->resumeAfterReconnectWork()));
        } else if (line == "release") {
            holding = false;
        }
    }
    running = false;
    receiver.join();
    std::_Exit(0);
}
