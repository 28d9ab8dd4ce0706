// The real host program holding a guest session with a test controller: a controller-role
// transport on loopback that says hello, pings, sends numbered input and control messages, and
// checks what the host answers and reports.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/Hex.h"
#include "common/LittleEndian.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVUserDataChannel.h"
#include "platform/Crypto.h"
#include "support/ChildProcess.h"
#include "support/TestHostLaunch.h"

using namespace corvessa;
using namespace corvessa::testing;
using nlohmann::json;

namespace {

enum class Display { virtualDisplay, none };

// One datagram or user-data message the controller took from the host.
struct Received {
    uint8_t type = 0;
    ZVBytes payload;
};

class SessionHarness {
public:
    explicit SessionHarness(Display display) {
        controller_ = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "127.0.0.1");
        userData_ = std::make_unique<ZVUserDataChannel>(*controller_, ZVUserDataChannel::kControllerChannel,
                                                        ZVUserDataChannel::kHostChannel);
        ChildProcess::Options options;
        options.environment["DISPLAY"] = std::nullopt;
        options.environment["CORVESSA_VIRTUAL_DISPLAY"] =
            display == Display::virtualDisplay ? std::optional<std::string>("1") : std::nullopt;
        TestHostLaunch launch;
        launch.sessionID = sessionID_ = "test-" + randomHex(4);
        host = ChildProcess::spawn(CORVESSA_HOST_BIN, launch.arguments(), options);
    }

    // Sends "ZV_PEER" for this controller with a fresh key; true when the host took it.
    // With configureController false the controller keeps its old key (the host moved on).
    bool configurePeer(bool configureController = true) {
        if (hostPort_ == 0) {
            auto port = awaitHostMediaPort(*host);
            if (!port) return false;
            hostPort_ = *port;
        }
        uint32_t hostEpoch = 1 + platform::secureRandomBytes(1)[0];
        auto key = configureHostPeer(*host, controller_->boundPort(), hostEpoch, "0:60:0");
        if (!key) return false;
        if (configureController) controller_->configure("127.0.0.1", hostPort_, *key, 1 + platform::secureRandomBytes(1)[0]);
        return true;
    }

    void send(uint8_t type, ZVByteView payload) { controller_->sendApplicationDatagram(type, payload); }
    void send(uint8_t type, const ZVBytes& payload) { send(type, ZVByteView(payload.data(), payload.size())); }
    void hello() { send(ZVPacketType::hello, makeHelloPayload(sessionID_)); }
    void message(uint32_t kind, const std::string& text) { userData_->sendText(kind, text); }

    // Receives until a datagram of the type (or, for user data, a message of the kind) arrives.
    // Pings are answered on the way unless the controller plays dead.
    std::optional<Received> await(uint8_t type, std::optional<uint32_t> kind = std::nullopt,
                                  std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
                if (matches(*it, type, kind)) {
                    Received found = *it;
                    inbox_.erase(it);
                    return found;
                }
            }
            pollOnce();
        }
        return std::nullopt;
    }

    // Everything received within the window.
    std::vector<Received> collect(std::chrono::milliseconds window) {
        auto deadline = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < deadline) pollOnce();
        std::vector<Received> all(inbox_.begin(), inbox_.end());
        inbox_.clear();
        return all;
    }

    // Waits for the host's event while the controller keeps answering pings, so the host does
    // not drop a guest that merely waits.
    json awaitEventAlive(std::string_view type, std::chrono::milliseconds timeout = 60s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto pollUntil = std::chrono::steady_clock::now() + 50ms;
            while (std::chrono::steady_clock::now() < pollUntil) pollOnce();
            if (auto event = host->waitForEvent(type, 1ms)) return json::parse(*event);
        }
        return json();
    }

    std::string userText(const Received& received) const {
        return std::string(received.payload.begin(), received.payload.end());
    }

    bool answerPings = true;
    std::unique_ptr<ChildProcess> host;

private:
    static bool matches(const Received& r, uint8_t type, std::optional<uint32_t> kind) {
        if (r.type != type) return false;
        return !kind || (r.payload.size() >= 4 && loadLE32(r.payload.data()) == *kind);
    }

    void pollOnce() {
        ZVReceivedDatagram datagram;
        try {
            controller_->receiveDatagram(datagram);
        } catch (const ZVWireError&) {
            return;
        }
        if (datagram.type == ZVPacketType::ping) {
            pings_++;
            if (answerPings) controller_->answerPing(datagram);
            return;
        }
        if (datagram.type == ZVPacketType::hostUserDataText || datagram.type == ZVPacketType::userDataFragment) {
            if (auto message = userData_->receive(datagram)) {
                // Stored as: u32 kind, then the text.
                Received r{0xFF, ZVBytes(4)};
                storeLE32(r.payload.data(), message->dataID);
                r.payload.insert(r.payload.end(), message->text.begin(), message->text.end());
                inbox_.push_back(r);
            }
            return;
        }
        inbox_.push_back({datagram.type, datagram.payload});
    }

    std::shared_ptr<ZVSecureDatagramTransport> controller_;
    std::unique_ptr<ZVUserDataChannel> userData_;
    std::string sessionID_;
    uint16_t hostPort_ = 0;
    std::vector<Received> inbox_;
    int pings_ = 0;

public:
    int pings() const { return pings_; }
};

constexpr uint8_t kMessage = 0xFF;  // the harness's marker for a whole user-data message

std::string messageText(const Received& r) { return std::string(r.payload.begin() + 4, r.payload.end()); }

json awaitEvent(ChildProcess& host, std::string_view type, std::chrono::milliseconds timeout = 20s) {
    auto event = host.waitForEvent(type, timeout);
    if (!event) return json();
    return json::parse(*event);
}

// Admits the harness's controller and waits until its capture runs.
void admit(SessionHarness& s) {
    ASSERT_TRUE(s.host);
    ASSERT_TRUE(s.configurePeer());
    s.hello();
    auto accept = s.await(ZVPacketType::accept);
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->payload, (ZVBytes{1, 0, 0, 0}));
    json waiting = awaitEvent(*s.host, "guest-state");
    EXPECT_EQ(waiting["state"], "waiting");
    EXPECT_EQ(waiting["guestId"], 1);
}

ZVBytes reliableInput(uint32_t sequence, uint8_t kind) {
    ZVBytes payload;
    appendLE32(payload, sequence);
    payload.push_back(kind);
    payload.resize(20, uint8_t(sequence));
    return payload;
}

}  // namespace

TEST(HostGuestSession, AdmissionPingsInputAndControlAnswers) {
    SessionHarness s(Display::virtualDisplay);
    admit(s);
    json allowed = s.awaitEventAlive("guest-allowed");
    EXPECT_EQ(allowed["state"], "connected");
    EXPECT_EQ(allowed["width"], 1920);
    EXPECT_EQ(allowed["height"], 1080);
    EXPECT_EQ(allowed["refreshRate"], 30);
    // The start tells the guest its display and the stream's telemetry.
    auto descriptor = s.await(kMessage, 36u);
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(messageText(*descriptor), "1;0|Main Display|0|0|1920|1080|60|1|0");
    auto telemetry = s.await(kMessage, 46u);
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(messageText(*telemetry), "1|1|1920|1080|30|h264|software|screencapturekit");

    // A second hello of the same guest is answered again and starts nothing new.
    s.hello();
    EXPECT_TRUE(s.await(ZVPacketType::accept));

    // The host pings; our ping is answered with the same counter.
    uint8_t counter[8];
    storeLE64(counter, 0x1122334455667788ull);
    s.send(ZVPacketType::ping, ZVByteView(counter, 8));
    auto pong = s.await(ZVPacketType::pong);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, ZVBytes(counter, counter + 8));

    // Numbered input: every record in the window is acknowledged with its own number; one too
    // far ahead is not; a fresh record 1 (a reconnected controller) is taken again.
    for (uint32_t sequence : {3u, 1u, 2u, 2u, 4u + 256u, 1u}) {
        SCOPED_TRACE(sequence);
        s.send(ZVPacketType::reliableInput, reliableInput(sequence, sequence == 1 ? 1 : 2));
        if (sequence == 4 + 256) {
            for (const auto& r : s.collect(300ms)) {
                if (r.type == ZVPacketType::reliableInputAcknowledgement) {
                    EXPECT_NE(loadLE32(r.payload.data()), sequence);
                }
            }
            continue;
        }
        auto ack = s.await(ZVPacketType::reliableInputAcknowledgement);
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->payload.size(), 4u);
        EXPECT_EQ(loadLE32(ack->payload.data()), sequence);
    }

    struct Case {
        uint32_t kind;
        std::string text;
        uint32_t answerKind;
        std::string answer;
    };
    const Case cases[] = {
        {37, "status", 38, "0|0"},
        {40, "anything", 40, ""},
        {32, "h265=0;bitrate=10;fps=30;refresh=30", 33, "h265=0;bitrate=10;fps=30;refresh=30|0"},
        {32, "h265=+0;bitrate=+12;fps=30;refresh=030", 33, "h265=0;bitrate=12;fps=30;refresh=30|0"},
        {32, "h265=3;bitrate=12;fps=30;refresh=30", 33, "invalid|-1"},
        {30, "1280x720@23", 31, "invalid|-1"},
        {30, "1280x720@60;2;gen=7;fixed=0", 31, "invalid|-1"},
        {30, "1920x1080@30", 31, "1920x1080@30|0"},
        {30, "1920x1080@30;96;gen=7", 31, "1920x1080@30|0;gen=7"},
        {35, "", 36, "1;0|Main Display|0|0|1920|1080|60|1|0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + c.text);
        s.message(c.kind, c.text);
        auto answer = s.await(kMessage, c.answerKind);
        ASSERT_TRUE(answer);
        EXPECT_EQ(messageText(*answer), c.answer);
    }
    // The bitrate alone went to the running encoder.
    // (The running encoder's own progress lines come in between.)
    json live;
    do {
        live = s.awaitEventAlive("host-diagnostic");
    } while (!live.is_null() && live.value("event", "") != "encoder-bitrate-live");
    EXPECT_EQ(live["event"], "encoder-bitrate-live");
    EXPECT_EQ(live["bitrate"], 12);

    // A new frame rate needs a new encoder: the answer follows its start.
    s.message(32, "h265=0;bitrate=12;fps=60;refresh=60");
    auto restarted = s.await(kMessage, 33u);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(messageText(*restarted), "h265=0;bitrate=12;fps=60;refresh=60|0");
    json again = s.awaitEventAlive("guest-allowed");
    EXPECT_EQ(again["refreshRate"], 60);

    // Kind 45 is not for this host: no answer.
    s.message(45, "stable");
    for (const auto& r : s.collect(300ms)) {
        if (r.type == kMessage) {
            EXPECT_NE(loadLE32(r.payload.data()), 45u);
        }
    }
    // The host's pings reached us all along.
    EXPECT_GT(s.pings(), 0);

    s.host->sendSignal(SIGTERM);
    json ended = awaitEvent(*s.host, "guest-state");
    EXPECT_EQ(ended["reason"], "host-shutdown");
    EXPECT_FALSE(awaitEvent(*s.host, "host-stopped").is_null());
    EXPECT_EQ(s.host->waitForExit(), 0);
}

TEST(HostGuestSession, EveryWayOutEndsWithItsReason) {
    struct Case {
        std::string name;
        std::string reason;
        bool typeThree;  // the host tells the controller
    };
    const Case cases[] = {
        {"controller disconnects", "remote", false},
        {"parent kicks", "local-end-session", true},
        {"host stops", "host-shutdown", true},
        {"controller goes silent", "media-network-timeout", true},
        {"parent configures another peer", "peer-reconfigured", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness s(Display::virtualDisplay);
        admit(s);
        ASSERT_FALSE(s.awaitEventAlive("guest-allowed").is_null());
        auto start = std::chrono::steady_clock::now();
        if (c.reason == "remote") {
            std::string reason = "signal";
            for (int i = 0; i < 3; ++i) {
                s.send(ZVPacketType::disconnect, ZVByteView(reinterpret_cast<const uint8_t*>(reason.data()), 6));
            }
        } else if (c.reason == "local-end-session") {
            s.host->writeLine("ZV_KICK_ALL");
        } else if (c.reason == "host-shutdown") {
            s.host->sendSignal(SIGTERM);
        } else if (c.reason == "media-network-timeout") {
            s.answerPings = false;
        } else {
            ASSERT_TRUE(s.configurePeer(false));
        }
        if (c.reason == "media-network-timeout") {
            // Keep draining our socket while the host waits out the silence.
            s.collect(3000ms);
        }
        json ended;
        if (c.reason == "peer-reconfigured") {
            // The end came before the new peer's "peer-configured", which the harness waited for.
            for (const auto& event : s.host->skipped()) {
                if (eventType(event) == "guest-state") ended = json::parse(event);
            }
        } else {
            ended = awaitEvent(*s.host, "guest-state");
        }
        ASSERT_FALSE(ended.is_null());
        EXPECT_EQ(ended["state"], "disconnected");
        EXPECT_EQ(ended["guestId"], 1);
        EXPECT_EQ(ended["reason"], c.reason);
        EXPECT_EQ(ended.contains("inactiveMs"), c.reason == "media-network-timeout");
        if (c.reason == "media-network-timeout") {
            EXPECT_GE(ended["inactiveMs"].get<int64_t>(), 3500);
            EXPECT_GE(std::chrono::steady_clock::now() - start, 3500ms);
        }
        int disconnects = 0;
        for (const auto& r : s.collect(500ms)) {
            if (r.type != ZVPacketType::disconnect) continue;
            ++disconnects;
            EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), c.reason);
        }
        // For a new peer the old controller hears it before the link moves to the new key.
        EXPECT_EQ(disconnects, c.typeThree ? 3 : 0);
        if (c.reason == "local-end-session") {
            EXPECT_EQ(awaitEvent(*s.host, "guest-kick-all")["kicked"], 1);
        }
        if (c.reason != "host-shutdown") s.host->sendSignal(SIGTERM);
        EXPECT_EQ(s.host->waitForExit(), 0);
        // Every line on standard output is one whole event.
        for (const auto& line : s.host->skipped()) EXPECT_TRUE(json::parse(line)["type"].is_string());
        std::string rest = s.host->remainingOutput();
        size_t start_ = 0;
        while (start_ < rest.size()) {
            size_t end = rest.find('\n', start_);
            std::string line = rest.substr(start_, end - start_);
            ASSERT_EQ(line.rfind("ZV_EVENT ", 0), 0u) << line;
            EXPECT_TRUE(json::parse(line.substr(9))["type"].is_string());
            if (end == std::string::npos) break;
            start_ = end + 1;
        }
    }
}

TEST(HostGuestSession, NoDisplayRetriesThenEndsWithCaptureFailed) {
    SessionHarness s(Display::none);
    admit(s);
    // Each start attempt begins by reading the displays; those progress lines are skipped.
    auto nextDiagnostic = [&s] {
        json event;
        do {
            event = s.awaitEventAlive("host-diagnostic");
        } while (!event.is_null() && event.value("event", "") == "shareable-content-start");
        return event;
    };
    for (int retry = 1; retry <= 40; ++retry) {
        SCOPED_TRACE(retry);
        json waiting = nextDiagnostic();
        ASSERT_EQ(waiting["event"], "capture-waiting-for-display");
        EXPECT_EQ(waiting["retry"], retry);
        EXPECT_EQ(waiting["delayMs"], 250);
        // Only the first retry asks the display to wake, and there is none to wake.
        EXPECT_EQ(waiting["wakeAccepted"], retry != 1);
    }
    json failed = nextDiagnostic();
    EXPECT_EQ(failed["error"], "screen_capture_start_failed");
    json ended = s.awaitEventAlive("guest-state");
    EXPECT_EQ(ended["reason"], "capture-failed");
    auto bye = s.await(ZVPacketType::disconnect);
    ASSERT_TRUE(bye);
    EXPECT_EQ(std::string(bye->payload.begin(), bye->payload.end()), "capture-failed");
    for (const auto& skipped : s.host->skipped()) EXPECT_NE(eventType(skipped), "guest-allowed");
}
