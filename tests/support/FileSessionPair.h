#pragma once
// Two programs' file sides joined by real sealed transports on loopback: each side has its
// reliable data channel, its file bridge (sending on that channel the way the programs do) and
// its file request dispatcher, and a receive loop that waits at most 10 ms for a datagram, then
// feeds the channel, ticks the bridge and pumps, as the host's receive loop does.
//
// Each side either serves (whatever arrives goes to its dispatcher, as in the programs) or
// records (every file message that arrives is kept, in order, and taken at once). A test lets
// one side serve and watches what the other records. Every message a side's bridge sends, and
// every progress, conflict and clean-up report it makes, is kept too.
//
// A side given a home (configureHome) keeps everything of its own there: the folder received
// items land in, the staging root and the journal with its key.
//
// Header-only, so that only the test binaries that use it link the file services.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/LittleEndian.h"
#include "files/storage/ZVMacFileSystemAccess.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/transfer/ZVFileChannelHooks.h"
#include "files/transfer/ZVFileMessage.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacFileRequestDispatcher.h"
#include "peerlink/ZVAcknowledgementBatch.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVReliableDataWire.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/Crypto.h"

namespace corvessa::testing {

// Everything of a side below its home, as a program keeps it below the user's home.
inline void configureHome(ZVMacFileBridge::Configuration& configuration, const std::string& home,
                          const std::string& peerIdentity) {
    configuration.peerIdentity = peerIdentity;
    configuration.receiveRoot = home + "/Downloads/Corvessa";
    configuration.stagingRoot = home + "/.cache/Corvessa/transfers";
    configuration.journal = ZVMacTransferJournal::create(home + "/.cache/Corvessa/transfers/resume",
                                                         home + "/.local/share/corvessa/transfer-journal.key");
}

class FileSessionSide {
public:
    // How long a wait may take before it counts as a hang. Every chunk and acknowledgement is
    // flushed to disk on both sides, so on a busy machine a side can trail the other by seconds.
    static constexpr std::chrono::seconds patience{60};
    // Adjusts a side's bridge before it is built.
    using Configure = std::function<void(ZVMacFileRole role, ZVMacFileBridge::Configuration& configuration)>;

    FileSessionSide(ZVMacFileRole role, std::shared_ptr<ZVSecureDatagramTransport> transport,
                    std::shared_ptr<const ZVMacFileSystemAccess> filesystem,
                    const ZVMacFileRequestSchedulerSettings& settings, const Configure& configure = {})
        : transport_(std::move(transport)),
          channel_(std::make_shared<ZVReliableDataChannel>(
              role == ZVMacFileRole::host ? reliabledata::hostChannel : reliabledata::controllerChannel, 65536,
              std::nullopt)) {
        std::weak_ptr<ZVReliableDataChannel> weakChannel = channel_;
        // A session that grants every file feature.
        ZVFileGrant everything{[lock = std::make_shared<std::recursive_mutex>()] { return lock; },
                               [](uint32_t) { return true; }};
        auto hooks = makeFileChannelHooks([weakChannel] { return weakChannel.lock(); },
                                          role == ZVMacFileRole::host ? hostFileMessageMasks : controllerFileMessageMasks,
                                          std::move(everything));
        ZVMacFileBridge::Configuration configuration;
        configuration.role = role;
        configuration.filesystem = std::move(filesystem);
        configuration.send = [this, send = std::move(hooks.send)](ZVBytes message, ZVReliablePriority priority) {
            // File data is not kept (nor copied on the sending thread): a chunk is known by its
            // entry, length and offset, a range's data by its head. The message itself goes on
            // to the channel as the programs hand it over.
            std::optional<ZVFileMessage> decoded;
            constexpr size_t header = ZVFileMessage::headerBytes;
            if (message.size() >= header) {
                auto type = fileMessageTypeFromWire(uint16_t(message[6] | message[7] << 8));
                size_t head = type == ZVFileMessageType::chunk           ? 16
                              : type == ZVFileMessageType::dragRangeData ? 28
                                                                         : SIZE_MAX;
                if (message.size() - header > head) {
                    ZVBytes cut(message.begin(), message.begin() + ptrdiff_t(header + head));
                    storeLE32(cut.data() + 16, uint32_t(head));
                    decoded = ZVFileMessage::decode(cut);
                } else {
                    decoded = ZVFileMessage::decode(message);
                }
            }
            bool sent = send(std::move(message), priority);
            if (sent && decoded) {
                std::lock_guard<std::mutex> guard(mutex_);
                sent_.push_back(std::move(*decoded));
            }
            return sent;
        };
        // Every batch is noted with its size on its way to the channel.
        configuration.sendBatch = [this, batch = std::move(hooks.sendBatch)](
                                      const std::vector<ZVMacPreparedFileResponse>& messages) {
            size_t bytes = 0;
            for (const auto& message : messages) bytes += message.wire.size();
            bool sent = batch(messages);
            if (sent) {
                std::lock_guard<std::mutex> guard(mutex_);
                batchBytes_.push_back(bytes);
            }
            return sent;
        };
        configuration.roomFor = std::move(hooks.roomFor);
        configuration.allowsPeerFileAccess = [] { return true; };
        if (configure) configure(role, configuration);
        bridge_ = ZVMacFileBridge::create(std::move(configuration));
        bridge_->onProgress = [this](const ZVMacTransferProgress& progress) {
            {
                // The report and its index entry together: whoever sees the state published
                // finds the report in the list too.
                std::lock_guard<std::mutex> guard(mutex_);
                progress_.push_back(progress);
                published_.emplace(std::string(progress.transferID.begin(), progress.transferID.end()), progress.state);
            }
            arrived_.notify_all();
        };
        bridge_->onConflict = [this](const ZVMacTransferConflict& conflict) { note(conflicts_, conflict); };
        bridge_->onCleanupDeferred = [this](const ZVMacTransferCleanupDeferral& deferral) {
            note(deferrals_, deferral);
        };
        dispatcher_ = ZVMacFileRequestDispatcher::create(bridge_, settings);
        dispatcher_->scheduler()->activate();
        // As in the programs: a message whose work finished is delivered at once, and what the
        // work queued leaves with its acknowledgement. The destructor waits for the workers.
        dispatcher_->setWorkFinishedListener([this, use = listenerUse_](ZVByteView message) {
            ListenerUse::Scoped scoped(*use);
            if (!scoped || !running_) return;
            auto send = [this](uint8_t type, ZVByteView payload) { return sendDatagram(type, payload); };
            channel_->deliverHeld(
                reliabledata::fileTag, message, [this](uint32_t tag, ZVByteView held) { return deliver(tag, held); },
                send);
            channel_->pumpIfIdle(batchSend());
        });
        // As in the programs: what is queued leaves at once, not at the loop's next round.
        channel_->setQueuedListener([this, use = listenerUse_] {
            ListenerUse::Scoped scoped(*use);
            if (scoped && running_) channel_->pumpIfIdle(batchSend());
        });
        // As in the programs: a transfer the full channel refused goes on as soon as it has room.
        channel_->setRoomListener([this, use = listenerUse_] {
            ListenerUse::Scoped scoped(*use);
            if (scoped && running_) bridge_->channelHasRoom();
        });
    }
    // File work still under way finishes before the side goes: it reports to this object.
    ~FileSessionSide() {
        listenerUse_->end();
        stop();
        struct Quiet {
            std::mutex mutex;
            std::condition_variable finished;
            bool done = false;
        };
        auto quiet = std::make_shared<Quiet>();
        bridge_->transferExecutor()->shutdown({}, [quiet] {
            std::lock_guard<std::mutex> guard(quiet->mutex);
            quiet->done = true;
            quiet->finished.notify_all();
        });
        std::unique_lock<std::mutex> guard(quiet->mutex);
        quiet->finished.wait_for(guard, patience, [&] { return quiet->done; });
    }
    FileSessionSide(const FileSessionSide&) = delete;
    FileSessionSide& operator=(const FileSessionSide&) = delete;

    const std::shared_ptr<ZVMacFileBridge>& bridge() const { return bridge_; }
    const std::shared_ptr<ZVMacFileRequestDispatcher>& dispatcher() const { return dispatcher_; }
    ZVReliableDataChannel& channel() { return *channel_; }

    void setServing(bool serving) { serving_ = serving; }
    // The controller's program ticks its bridge from a 10 ms timer rather than after every
    // datagram, and between those ticks runs only the sending step, when acknowledgements
    // arrive; a side given an interval does the same, on the timer's schedule (each tick due
    // one interval after the last was due, not after it ran). Zero: every round, as the host does.
    // The channel is pumped every round either way (the controller pumps after every
    // acknowledgement).
    void setTickInterval(std::chrono::milliseconds interval) { tickInterval_ = interval.count(); }
    // Rounds in which the bridge was ticked so far.
    uint64_t ticks() const { return ticks_; }
    // Holds back what the filter refuses, as though it had not arrived yet: the channel is told
    // it was not delivered and the peer offers it again later. Empty: everything is taken.
    void setDeliveryFilter(std::function<bool(const ZVFileMessage&)> admit) {
        std::lock_guard<std::mutex> guard(mutex_);
        filter_ = std::move(admit);
    }

    // Queues one encoded message on the channel, as the bridge's send does.
    bool send(const ZVBytes& message) { return bridge_->sendEncoded(message, ZVReliablePriority::control); }
    bool send(ZVFileMessageType type, ZVByteView transferID, ZVByteView payload) {
        auto message = encodeFileMessage(type, transferID, payload);
        return message && send(*message);
    }

    // Every file message recorded so far, in arrival order.
    std::vector<ZVBytes> received() {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }
    // The recorded messages whose transfer ID is id.
    std::vector<ZVFileMessage> receivedFor(ZVByteView id) {
        std::vector<ZVFileMessage> found;
        for (const auto& bytes : received()) {
            auto message = ZVFileMessage::decode(bytes);
            if (message && std::equal(id.begin(), id.end(), message->transferID.begin(), message->transferID.end())) {
                found.push_back(std::move(*message));
            }
        }
        return found;
    }
    // Waits until a message of that type arrived for the ID.
    bool waitFor(ZVByteView id, ZVFileMessageType type) {
        return waitUntil([&] {
            for (const auto& message : receivedFor(id))
                if (message.type == type) return true;
            return false;
        });
    }
    bool waitUntil(const std::function<bool()>& condition) { return waitUntil(patience, condition); }
    bool waitUntil(std::chrono::seconds within, const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> guard(mutex_);
        return arrived_.wait_for(guard, within, [&] {
            guard.unlock();
            bool met = condition();
            guard.lock();
            return met;
        });
    }
    // Every message this side's bridge handed to its channel, in order; a chunk's payload is
    // cut to its 16-byte head.
    std::vector<ZVFileMessage> sent() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sent_;
    }
    std::vector<ZVFileMessage> sentFor(ZVByteView id) {
        std::vector<ZVFileMessage> found;
        for (auto& message : sent()) {
            if (std::equal(id.begin(), id.end(), message.transferID.begin(), message.transferID.end()))
                found.push_back(std::move(message));
        }
        return found;
    }
    std::vector<ZVMacTransferProgress> progress() { return copyOf(progress_); }
    // The latest progress report, without copying the whole list.
    std::optional<ZVMacTransferProgress> latestProgress() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (progress_.empty()) return std::nullopt;
        return progress_.back();
    }
    std::vector<ZVMacTransferConflict> conflicts() { return copyOf(conflicts_); }
    std::vector<ZVMacTransferCleanupDeferral> deferrals() { return copyOf(deferrals_); }
    // The published states of one transfer, in order.
    std::vector<ZVMacTransferState> statesOf(ZVByteView id) {
        std::vector<ZVMacTransferState> states;
        for (const auto& item : progress())
            if (std::equal(id.begin(), id.end(), item.transferID.begin(), item.transferID.end()))
                states.push_back(item.state);
        return states;
    }
    // Whether the transfer published that state, from an index: the list grows by one report per
    // chunk, and a scan of it under the lock, looked at every few milliseconds, would hold up the
    // bridge's next report more and more.
    bool hasPublished(ZVByteView id, ZVMacTransferState state) {
        std::lock_guard<std::mutex> guard(mutex_);
        return published_.count({std::string(id.begin(), id.end()), state}) != 0;
    }
    bool waitForState(ZVByteView id, ZVMacTransferState state, std::chrono::seconds within = patience) {
        return waitUntil(within, [&] { return hasPublished(id, state); });
    }

    // Sizes of the batches that went out, in order.
    std::vector<size_t> batchBytes() {
        std::lock_guard<std::mutex> guard(mutex_);
        return batchBytes_;
    }

    void start() {
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    template <class T>
    void note(std::vector<T>& list, const T& item) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            list.push_back(item);
        }
        arrived_.notify_all();
    }
    template <class T>
    std::vector<T> copyOf(const std::vector<T>& list) {
        std::lock_guard<std::mutex> guard(mutex_);
        return list;
    }

    // A pump step's fragments leave in one batch, as the programs send them.
    ZVReliableDataChannel::BatchSendOperation batchSend() {
        return [this](uint8_t type, std::span<const ZVByteView> payloads) -> size_t {
            try {
                return transport_->sendApplicationDatagrams(type, payloads).sent;
            } catch (const ZVWireError&) {
                return 0;
            }
        };
    }

    bool sendDatagram(uint8_t type, ZVByteView payload) {
        try {
            transport_->sendApplicationDatagram(type, payload);
            return true;
        } catch (const ZVWireError&) {
            return false;
        }
    }

    bool deliver(uint32_t tag, ZVByteView message) {
        if (tag != reliabledata::fileTag) return false;
        std::function<bool(const ZVFileMessage&)> filter;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            filter = filter_;
        }
        if (filter) {
            auto decoded = ZVFileMessage::decode(message);
            if (decoded && !filter(*decoded)) return false;
        }
        if (serving_) return deliverFileMessage(*dispatcher_, message);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            received_.emplace_back(message.begin(), message.end());
        }
        arrived_.notify_all();
        return true;
    }

    void run() {
        auto deliverOperation = [this](uint32_t tag, ZVByteView message) { return deliver(tag, message); };
        const auto pumpSend = batchSend();
        // As in the programs: the answers to a run of datagrams read together leave together,
        // and the channel is refilled once that run is handled.
        ZVAcknowledgementBatch acknowledgements(pumpSend);
        auto sendOperation = acknowledgements.operation();
        ZVReceivedDatagram datagram;
        auto nextTick = std::chrono::steady_clock::now();
        while (running_) {
            bool acknowledged = false;
            try {
                transport_->receiveDatagram(datagram);
                if (datagram.type == reliabledata::fragmentPacketType) {
                    channel_->receiveFragment(datagram.payload, deliverOperation, sendOperation);
                } else if (datagram.type == reliabledata::acknowledgementPacketType) {
                    channel_->receiveAcknowledgement(datagram.payload);
                    acknowledged = true;
                }
            } catch (const ZVWireError&) {
                // A receive time-out: the loop goes round and pumps.
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= nextTick) {
                // A round that came late does not move the schedule; more than a whole interval
                // behind, it starts again from now rather than catching up in a burst.
                const auto interval = std::chrono::milliseconds(tickInterval_.load());
                nextTick += interval;
                if (nextTick + interval < now) nextTick = now;
                ++ticks_;
                bridge_->tick();
            } else if (acknowledged) {
                // As the controller does between its timer's ticks: the room acknowledgements
                // free is filled at once.
                bridge_->tickSending();
            }
            if (!transport_->readAheadPending()) {
                acknowledgements.flush();
                channel_->pump(pumpSend);
            }
            arrived_.notify_all();
        }
    }

    // The listeners run on the executor's workers, which may still be finishing an item when the
    // side goes: the side waits for the calls under way and later ones do nothing.
    struct ListenerUse {
        std::atomic<int> users{0};
        std::atomic<bool> alive{true};
        struct Scoped {
            explicit Scoped(ListenerUse& use) : use_(use) { ++use_.users; }
            ~Scoped() { --use_.users; }
            explicit operator bool() const { return use_.alive; }
            ListenerUse& use_;
        };
        void end() {
            alive = false;
            while (users > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };

    std::shared_ptr<ListenerUse> listenerUse_ = std::make_shared<ListenerUse>();
    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    std::shared_ptr<ZVReliableDataChannel> channel_;
    std::shared_ptr<ZVMacFileBridge> bridge_;
    std::shared_ptr<ZVMacFileRequestDispatcher> dispatcher_;
    std::atomic<bool> serving_{true};
    std::atomic<bool> running_{false};
    std::atomic<int64_t> tickInterval_{0};
    std::atomic<uint64_t> ticks_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ZVBytes> received_;
    std::vector<ZVFileMessage> sent_;
    std::vector<size_t> batchBytes_;
    std::vector<ZVMacTransferProgress> progress_;
    std::set<std::pair<std::string, ZVMacTransferState>> published_;  // transfer ID as text, state
    std::vector<ZVMacTransferConflict> conflicts_;
    std::vector<ZVMacTransferCleanupDeferral> deferrals_;
    std::function<bool(const ZVFileMessage&)> filter_;
};

// A host side and a controller side on one sealed loopback link, both running.
class FileSessionPair {
public:
    static constexpr int kTickMilliseconds = 10;

    struct Options {
        std::shared_ptr<const ZVMacFileSystemAccess> hostFilesystem;
        std::shared_ptr<const ZVMacFileSystemAccess> controllerFilesystem;
        ZVMacFileRequestSchedulerSettings hostSettings = ZVMacFileRequestSchedulerSettings::hostDispatcher();
        ZVMacFileRequestSchedulerSettings controllerSettings =
            ZVMacFileRequestSchedulerSettings::controllerDispatcher();
        FileSessionSide::Configure configure;
        // Given the host's port, the port the controller sends to (a relay in between); unset,
        // the host's own.
        std::function<uint16_t(uint16_t hostPort)> route;
    };

    explicit FileSessionPair(const Options& options) {
        ZVBytes key = platform::secureRandomBytes(32);
        auto hostTransport = ZVSecureDatagramTransport::create(kHostRole, 0, kTickMilliseconds, "127.0.0.1");
        auto controllerTransport = ZVSecureDatagramTransport::create(kControllerRole, 0, kTickMilliseconds, "auto");
        hostTransport->configure("-", 0, key, 1);
        const uint16_t hostPort = hostTransport->boundPort();
        controllerTransport->configure("127.0.0.1", options.route ? options.route(hostPort) : hostPort, key, 1);
        // The host learns its peer from the controller's first datagram, as in a session.
        bool introduced = false;
        auto deadline = std::chrono::steady_clock::now() + FileSessionSide::patience;
        while (!introduced && std::chrono::steady_clock::now() < deadline) {
            controllerTransport->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload("files"));
            try {
                introduced = hostTransport->receiveDatagram().type == ZVPacketType::hello;
            } catch (const ZVWireError&) {
            }
        }
        if (!introduced) throw std::runtime_error("the loopback link did not come up");
        host_ = std::make_unique<FileSessionSide>(ZVMacFileRole::host, hostTransport, options.hostFilesystem,
                                                  options.hostSettings, options.configure);
        controller_ = std::make_unique<FileSessionSide>(ZVMacFileRole::controller, controllerTransport,
                                                        options.controllerFilesystem, options.controllerSettings,
                                                        options.configure);
        host_->start();
        controller_->start();
    }
    ~FileSessionPair() {
        host_->stop();
        controller_->stop();
    }

    FileSessionSide& host() { return *host_; }
    FileSessionSide& controller() { return *controller_; }

private:
    std::unique_ptr<FileSessionSide> host_;
    std::unique_ptr<FileSessionSide> controller_;
};

}  // namespace corvessa::testing
