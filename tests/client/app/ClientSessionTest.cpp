// A whole session from the controller's side: the real controller program against a test host
// made of a host-role transport on loopback that answers hellos, sends control messages, goes
// silent or ends the session, while the test reads the controller's event lines.
#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Hex.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVUserDataChannel.h"
#include "platform/Crypto.h"
#include "support/ChildProcess.h"
#include "support/StreamingTestHost.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string kRequestID = "req-7";
const std::string kBindingToken(64, 'c');
constexpr uint32_t kControllerEpoch = 11;
constexpr uint32_t kHostEpoch = 12;

// Each test uses a fresh key, because the transport keeps its send numbers per key for the life
// of this process.
std::vector<std::string> sessionArguments(uint16_t hostPort, const ZVBytes& key) {
    return testing::controllerSessionArguments(hostPort, key, kRequestID, kControllerEpoch);
}

// The host's side of the link, as little of it as the controller needs to see a session.
class TestHost {
public:
    explicit TestHost(bool answerHellos)
        : key_(platform::secureRandomBytes(32)),
          transport_(ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto")),
          userData_(*transport_, ZVUserDataChannel::kHostChannel, ZVUserDataChannel::kControllerChannel),
          answerHellos_(answerHellos) {
        transport_->configure("-", 0, key_, kHostEpoch);
        receiver_ = std::thread([this] { receive(); });
    }
    ~TestHost() {
        stop_ = true;
        receiver_.join();
    }
    const ZVBytes& key() const { return key_; }
    uint16_t port() const { return transport_->boundPort(); }
    ZVSecureDatagramTransport& transport() { return *transport_; }
    ZVUserDataChannel& userData() { return userData_; }
    // From now on nothing is answered or sent.
    void goSilent() { answerHellos_ = false; }
    // Called on the receive thread for every message the controller sends.
    void setAnswer(std::function<void(const ZVUserDataMessage&)> answer) {
        std::lock_guard<std::mutex> guard(lock_);
        answer_ = std::move(answer);
    }

    std::vector<ZVBytes> payloads(uint8_t type) {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<ZVBytes> matching;
        for (const auto& [t, payload] : received_) {
            if (t == type) matching.push_back(payload);
        }
        return matching;
    }
    bool waitFor(uint8_t type, size_t count, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (payloads(type).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    std::vector<ZVUserDataMessage> messages() {
        std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }
    bool waitForMessage(uint32_t kind, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto all = messages();
            if (std::any_of(all.begin(), all.end(), [&](const auto& m) { return m.dataID == kind; })) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    void receive() {
        while (!stop_) {
            ZVReceivedDatagram datagram;
            try {
                datagram = transport_->receiveDatagram();
            } catch (const ZVWireError&) {
                continue;
            }
            std::optional<ZVUserDataMessage> message;
            bool userData =
                datagram.type == ZVPacketType::controllerUserDataText || datagram.type == ZVPacketType::userDataFragment;
            // Answers a completed message with its delivery acknowledgement, unless silent.
            if (userData && answerHellos_) message = userData_.receive(datagram);
            std::function<void(const ZVUserDataMessage&)> answer;
            {
                std::lock_guard<std::mutex> guard(lock_);
                received_.emplace_back(datagram.type, datagram.payload);
                if (message) messages_.push_back(*message);
                answer = answer_;
            }
            if (message && answer) answer(*message);
            if (datagram.type == ZVPacketType::hello && answerHellos_) {
                try {
                    transport_->sendApplicationDatagram(ZVPacketType::accept, {});
                } catch (const ZVWireError&) {
                }
            }
        }
    }

    ZVBytes key_;
    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    ZVUserDataChannel userData_;
    std::atomic<bool> answerHellos_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::pair<uint8_t, ZVBytes>> received_;
    std::vector<ZVUserDataMessage> messages_;
    std::function<void(const ZVUserDataMessage&)> answer_;
    std::thread receiver_;
};

// Every standard output line is one event: the prefix and one JSON object with a string type.
void expectOnlyEventLines(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        ASSERT_TRUE(line.starts_with("ZV_EVENT ")) << line;
        auto event = nlohmann::json::parse(line.substr(9), nullptr, false);
        ASSERT_TRUE(event.is_object()) << line;
        ASSERT_TRUE(event.contains("type") && event["type"].is_string()) << line;
    }
}

// Reads events until one of type arrives and gives its JSON text as written (key order is part of
// the contract); every line read is kept in `lines`.
std::optional<std::string> nextEventOfType(ChildProcess& child, const std::string& type,
                                              std::vector<std::string>& lines,
                                              std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!line) return std::nullopt;
        lines.push_back(*line);
        if (!line->starts_with("ZV_EVENT ")) continue;
        auto event = nlohmann::json::parse(line->substr(9), nullptr, false);
        if (event.is_object() && event.value("type", "") == type) return line->substr(9);
    }
    return std::nullopt;
}

// Every line the controller writes for `duration` (it writes health lines all the time).
std::vector<std::string> linesFor(ChildProcess& child, std::chrono::milliseconds duration) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        auto line = child.readLine(left);
        if (!line) break;
        lines.push_back(*line);
    }
    return lines;
}

std::vector<std::string> eventTypes(const std::vector<std::string>& lines) {
    std::vector<std::string> types;
    for (const auto& line : lines) {
        auto event = nlohmann::json::parse(line.substr(std::min<size_t>(9, line.size())), nullptr, false);
        if (event.is_object() && event.contains("type")) types.push_back(event["type"].get<std::string>());
    }
    return types;
}

std::vector<std::string> disconnectReasons(TestHost& host) {
    std::vector<std::string> reasons;
    for (const auto& payload : host.payloads(ZVPacketType::disconnect)) reasons.push_back(stringFromBytes(payload));
    return reasons;
}

TEST(ClientSession, AcceptanceBindingAndSignalEnd) {
    TestHost host(true);
    auto child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, sessionArguments(host.port(), host.key()));
    std::vector<std::string> lines;
    auto connected = nextEventOfType(*child, "transport-connected", lines);
    ASSERT_TRUE(connected) << ::testing::PrintToString(lines);
    // The stream's own requests, the periodic reports and the stream tick's settings report run on
    // their timers and may come before the host answers, or before the connection is reported on
    // a loaded machine.
    std::erase_if(lines, [](const std::string& line) {
        auto types = eventTypes({line});
        return !types.empty() && (types[0] == "resolution-request" || types[0] == "stream-config-request" ||
                                  types[0] == "reliable-data-qos" || types[0] == "audio-health" ||
                                  types[0] == "session-settings");
    });
    ASSERT_EQ(eventTypes(lines),
              (std::vector<std::string>{"negotiating", "media-path", "host-contact", "transport-connected"}));
    EXPECT_EQ(lines[1], R"(ZV_EVENT {"type":"media-path","family":4,"sendEpoch":11,"pathKnown":true,"reflexive":false,"candidateSocket":false})");
    EXPECT_EQ(lines[2], R"(ZV_EVENT {"type":"host-contact","reflexive":false})");
    EXPECT_EQ(lines[3], R"(ZV_EVENT {"type":"transport-connected"})");

    // The binding goes to the host once accepted; its acknowledgement binds the session.
    ASSERT_TRUE(host.waitForMessage(43));
    auto bound = nextEventOfType(*child, "admin-session-bound", lines);
    ASSERT_TRUE(bound);
    EXPECT_EQ(*bound, R"({"type":"admin-session-bound"})");
    auto messages = host.messages();
    auto binding = std::find_if(messages.begin(), messages.end(), [](const auto& m) { return m.dataID == 43; });
    EXPECT_EQ(binding->text, kRequestID + "|" + kBindingToken);

    // Repeated acceptances change nothing; hellos stop once accepted.
    size_t hellos = host.payloads(ZVPacketType::hello).size();
    for (int i = 0; i < 3; ++i) host.transport().sendApplicationDatagram(ZVPacketType::accept, {});
    std::this_thread::sleep_for(600ms);
    EXPECT_LE(host.payloads(ZVPacketType::hello).size(), hellos + 1);

    child->sendSignal(SIGTERM);
    ASSERT_TRUE(nextEventOfType(*child, "disconnected", lines));
    ASSERT_EQ(child->waitForExit(), 0);
    std::string rest = child->remainingOutput();
    for (size_t start = 0; start < rest.size();) {
        size_t end = rest.find('\n', start);
        lines.push_back(rest.substr(start, end - start));
        start = end == std::string::npos ? rest.size() : end + 1;
    }
    expectOnlyEventLines(lines);
    auto types = eventTypes(lines);
    EXPECT_EQ(std::count(types.begin(), types.end(), "transport-connected"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "host-contact"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "admin-session-bound"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "disconnected"), 1);
    ASSERT_TRUE(host.waitFor(ZVPacketType::disconnect, 3));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(disconnectReasons(host), (std::vector<std::string>{"signal", "signal", "signal"}));
}

TEST(ClientSession, HostControlMessagesByKind) {
    TestHost host(true);
    auto child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, sessionArguments(host.port(), host.key()));
    std::vector<std::string> lines;
    ASSERT_TRUE(nextEventOfType(*child, "admin-session-bound", lines));

    auto& channel = host.userData();
    // Unknown kinds, a long message in fragments, an invalid answer and a malformed one: nothing.
    ASSERT_TRUE(channel.sendText(99, "whatever"));
    ASSERT_TRUE(channel.sendText(200, std::string(5000, 'x')));
    ASSERT_TRUE(channel.sendText(33, "invalid|-1"));
    ASSERT_TRUE(channel.sendText(33, "h265=1;bitrate=20;fps=60|"));
    ASSERT_TRUE(channel.sendText(33, "h265=1;bitrate=20;fps=60;refresh=120|x"));
    // Values outside the key's ranges: no change is reported.
    ASSERT_TRUE(channel.sendText(33, "h265=3;bitrate=20;fps=60;refresh=60|0"));
    ASSERT_TRUE(channel.sendText(33, "h265=1;bitrate=20;fps=500;refresh=60|0"));
    // A whole text in one datagram, then fragments.
    host.transport().sendApplicationDatagram(ZVPacketType::hostUserDataText, [] {
        std::string text = "h265=0;bitrate=15;fps=30;refresh=60|0";
        uint16_t length = uint16_t(text.size() + 1);  // with its zero byte
        ZVBytes payload = {33, 0, 0, 0, uint8_t(length & 0xff), uint8_t(length >> 8)};
        payload.insert(payload.end(), text.begin(), text.end());
        payload.push_back(0);
        return payload;
    }());
    ASSERT_TRUE(channel.sendText(33, "h265=+1;bitrate=50;fps=120;refresh=+144|-2"));  // signs are allowed

    auto first = nextEventOfType(*child, "stream-config-changed", lines);
    auto second = nextEventOfType(*child, "stream-config-changed", lines);
    ASSERT_TRUE(first && second);
    // Whole-text and fragmented messages take different roads; either may come first.
    std::vector<std::string> seen = {*first, *second};
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"({"type":"stream-config-changed","h265":0,"bitrate":15,"fps":30,"refreshRate":60,"status":0})",
                        R"({"type":"stream-config-changed","h265":1,"bitrate":50,"fps":120,"refreshRate":144,"status":-2})"}));
    auto more = linesFor(*child, 500ms);
    for (const auto& line : more) EXPECT_EQ(line.find("stream-config-changed"), std::string::npos) << line;
    lines.insert(lines.end(), more.begin(), more.end());
    expectOnlyEventLines(lines);
    child->sendSignal(SIGTERM);
    ASSERT_EQ(child->waitForExit(), 0);
}

TEST(ClientSession, HostTelemetryInTheMetricsAndStreamSettingsAnswered) {
    TestHost host(true);
    // The host's answers: stream settings with the key and status 0, the display list with no
    // display followed by its media telemetry.
    host.setAnswer([&host](const ZVUserDataMessage& message) {
        if (message.dataID == 32) host.userData().sendText(33, message.text + "|0");
        if (message.dataID == 35) {
            host.userData().sendText(36, "0");
            host.userData().sendText(46, "1|7|1280|720|30|h264|software|screencapturekit");
        }
    });
    auto child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, sessionArguments(host.port(), host.key()));
    std::vector<std::string> lines;
    // The launch settings' request, answered: an automatic bitrate starts at 4 Mbit/s on a path
    // not measured yet.
    auto changed = nextEventOfType(*child, "stream-config-changed", lines);
    ASSERT_TRUE(changed) << ::testing::PrintToString(lines);
    EXPECT_EQ(*changed, R"({"type":"stream-config-changed","h265":2,"bitrate":4,"fps":60,"refreshRate":60,"status":0})");

    // The telemetry came with the display list: the metrics show the host's encoder and output,
    // and the stream as the policy holds it, never the launch values.
    std::optional<nlohmann::json> metrics;
    for (int attempt = 0; attempt < 5 && !(metrics && (*metrics)["remoteOutputWidth"] == 1280); ++attempt) {
        auto line = nextEventOfType(*child, "metrics", lines);
        ASSERT_TRUE(line);
        metrics = nlohmann::json::parse(*line);
    }
    ASSERT_TRUE(metrics);
    EXPECT_EQ((*metrics)["encoder"], "software");
    EXPECT_EQ((*metrics)["hardwareEncoder"], false);
    EXPECT_EQ((*metrics)["hardwareEncoderKnown"], true);
    EXPECT_EQ((*metrics)["remoteOutputWidth"], 1280);
    EXPECT_EQ((*metrics)["remoteOutputHeight"], 720);
    EXPECT_EQ((*metrics)["remoteOutputRate"], 30);
    EXPECT_EQ((*metrics)["remoteMediaBackend"], "screencapturekit");
    EXPECT_EQ((*metrics)["width"], 1920);
    EXPECT_EQ((*metrics)["height"], 1080);
    EXPECT_EQ((*metrics)["refreshRate"], 60);

    // The parent changes the bitrate: the new key goes out and its answer is reported.
    ASSERT_TRUE(child->writeLine("ZV_SETTINGS 1920x1080 60 2 0 0 7 1 0"));
    // No frame ever comes from this host: on a slow machine the start-up gate may fall back from
    // automatic to H.264 (h265 0) around this request, and its own request then carries the
    // new bitrate too.
    auto request = nextEventOfType(*child, "stream-config-request", lines);
    ASSERT_TRUE(request);
    auto sent = nlohmann::json::parse(*request);
    EXPECT_TRUE(sent["h265"] == 2 || sent["h265"] == 0) << *request;
    sent.erase("h265");
    EXPECT_EQ(sent, nlohmann::json::parse(R"({"type":"stream-config-request","bitrate":7,"fps":60,"refreshRate":60})"));
    changed = nextEventOfType(*child, "stream-config-changed", lines);
    ASSERT_TRUE(changed);
    auto answered = nlohmann::json::parse(*changed);
    EXPECT_TRUE(answered["h265"] == 2 || answered["h265"] == 0) << *changed;
    answered.erase("h265");
    EXPECT_EQ(answered, nlohmann::json::parse(
                            R"({"type":"stream-config-changed","bitrate":7,"fps":60,"refreshRate":60,"status":0})"));
    // Answered requests are not repeated.
    auto more = linesFor(*child, 1500ms);
    for (const auto& line : more) EXPECT_EQ(line.find("\"id\":32"), std::string::npos) << line;
    lines.insert(lines.end(), more.begin(), more.end());
    expectOnlyEventLines(lines);

    // At the end the host's media state is forgotten.
    child->sendSignal(SIGTERM);
    ASSERT_EQ(child->waitForExit(), 0);
}

// A UDP port that was free a moment ago.
uint16_t freePort() {
    auto probe = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto");
    return probe->boundPort();
}

std::string reconnectLine(uint16_t port, const ZVBytes& key, uint32_t epoch) {
    return "ZV_RECONNECT 2 127.0.0.1 " + std::to_string(port) + " " + hexStringFromData(key) + " " +
           std::to_string(epoch) + " " + kRequestID + " " + kBindingToken + " auto - 0 auto -";
}

TEST(ClientSession, ReconnectMovesTheLiveLinkAndTriesAnotherPortWhenItDoesNotRecover) {
    TestHost first(true);
    uint16_t fixedPort = freePort();
    auto arguments = sessionArguments(first.port(), first.key());
    arguments[11] = std::to_string(fixedPort);
    auto child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, arguments);
    std::vector<std::string> lines;
    ASSERT_TRUE(nextEventOfType(*child, "admin-session-bound", lines)) << child->errorText();

    // Invalid lines change nothing.
    ASSERT_TRUE(child->writeLine(reconnectLine(0, first.key(), 9)));
    EXPECT_EQ(nextEventOfType(*child, "media-reconnect", lines),
              R"({"type":"media-reconnect","status":-1,"error":"invalid_command"})");

    // A host that never answers: the link moves there and keeps the fixed port.
    TestHost silent(false);
    ASSERT_TRUE(child->writeLine(reconnectLine(silent.port(), silent.key(), 31)));
    EXPECT_EQ(nextEventOfType(*child, "negotiating", lines),
              "{\"type\":\"negotiating\",\"recovery\":true,\"localPort\":" + std::to_string(fixedPort) + "}");
    EXPECT_EQ(nextEventOfType(*child, "media-reconnect", lines), R"({"type":"media-reconnect","status":0,"generation":1})");
    ASSERT_TRUE(silent.waitFor(ZVPacketType::hello, 2));

    // Not recovered: the next reconnect tries an available port.
    ASSERT_TRUE(child->writeLine(reconnectLine(silent.port(), silent.key(), 32)));
    auto moved = nextEventOfType(*child, "negotiating", lines);
    ASSERT_TRUE(moved);
    EXPECT_NE(*moved, "{\"type\":\"negotiating\",\"recovery\":true,\"localPort\":" + std::to_string(fixedPort) + "}");
    EXPECT_EQ(nextEventOfType(*child, "media-reconnect", lines), R"({"type":"media-reconnect","status":0,"generation":2})");
    EXPECT_TRUE(child->waitForError("controller UDP path did not recover; trying a temporary port"));

    // A host that answers: the session recovers, and what was pending goes out again.
    TestHost next(true);
    ASSERT_TRUE(child->writeLine(reconnectLine(next.port(), next.key(), 33)));
    EXPECT_EQ(nextEventOfType(*child, "transport-connected", lines), R"({"type":"transport-connected","recovery":true})");
    auto recovered = nextEventOfType(*child, "media-recovered", lines);
    ASSERT_TRUE(recovered);
    EXPECT_TRUE(recovered->starts_with(R"({"type":"media-recovered","generation":3,"reconnectMs":)")) << *recovered;
    EXPECT_EQ(nextEventOfType(*child, "video-recovery", lines),
              R"({"type":"video-recovery","action":"request-keyframe","reason":"media-recovered"})");
    ASSERT_TRUE(nextEventOfType(*child, "admin-session-bound", lines));
    for (uint32_t kind : {30u, 32u, 35u, 43u}) EXPECT_TRUE(next.waitForMessage(kind)) << kind;
    // The recovery's key-frame request says so (the start-up repeat may go out just before it).
    auto recoveryRequest = [&] {
        auto keyframes = next.payloads(ZVPacketType::keyframeRequest);
        return std::find(keyframes.begin(), keyframes.end(), ZVBytes{2}) != keyframes.end();
    };
    for (auto deadline = std::chrono::steady_clock::now() + 5s; !recoveryRequest();) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no key-frame request for the recovery";
        std::this_thread::sleep_for(10ms);
    }
    // The old link hears nothing more.
    size_t hellos = silent.payloads(ZVPacketType::hello).size();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(silent.payloads(ZVPacketType::hello).size(), hellos);

    child->sendSignal(SIGTERM);
    ASSERT_EQ(child->waitForExit(), 0);
    auto types = eventTypes(lines);
    EXPECT_EQ(std::count(types.begin(), types.end(), "media-stalled"), 0);
}

// A host whose parent points it at this controller's new link may be reconfigured before this
// controller is: the end it tells the link the controller is leaving does not end the session
// while the controller reconnects. Any other end still does.
TEST(ClientSession, AHostReconfiguredWhileTheControllerReconnectsDoesNotEndTheSession) {
    TestHost first(true);
    auto child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, sessionArguments(first.port(), first.key()));
    std::vector<std::string> lines;
    ASSERT_TRUE(nextEventOfType(*child, "admin-session-bound", lines)) << child->errorText();
    // A host that does not accept the new link yet: the controller stays reconnecting.
    TestHost next(false);
    ASSERT_TRUE(child->writeLine(reconnectLine(next.port(), next.key(), 41)));
    ASSERT_TRUE(nextEventOfType(*child, "media-reconnect", lines));
    ASSERT_TRUE(next.waitFor(ZVPacketType::hello, 1));
    auto tell = [&](const std::string& reason) {
        next.transport().sendApplicationDatagram(ZVPacketType::disconnect, ZVBytes(reason.begin(), reason.end()));
    };
    tell("peer-reconfigured");
    EXPECT_FALSE(nextEventOfType(*child, "disconnected", lines, 1500ms));
    EXPECT_TRUE(next.payloads(ZVPacketType::disconnect).empty());
    tell("host-shutdown");
    ASSERT_TRUE(nextEventOfType(*child, "disconnected", lines));
    ASSERT_EQ(child->waitForExit(), 0);
    ASSERT_TRUE(next.waitFor(ZVPacketType::disconnect, 3));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(disconnectReasons(next), std::vector<std::string>(3, "remote"));
}

TEST(ClientSession, EveryWayTheHostEndsTheSession) {
    struct Case {
        std::string name;
        std::optional<std::string> hostReason;  // a type-3 datagram from the host, else silence
        std::optional<std::string> event;        // what the controller reports before it ends
        std::string controllerReason;            // in the controller's type-3 datagrams
    };
    const Case cases[] = {
        {"host ends", "remote", std::nullopt, "remote"},
        {"host shuts down", "host-shutdown", std::nullopt, "remote"},
        {"host points elsewhere", "peer-reconfigured", std::nullopt, "remote"},
        {"host goes silent", std::nullopt, R"({"type":"connection-lost","error":"media_silence_timeout"})",
         "remote-timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHost host(true);
        auto child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, sessionArguments(host.port(), host.key()));
        std::vector<std::string> lines;
        ASSERT_TRUE(nextEventOfType(*child, "transport-connected", lines));
        host.goSilent();
        if (c.hostReason) {
            ZVBytes payload(c.hostReason->begin(), c.hostReason->end());
            host.transport().sendApplicationDatagram(ZVPacketType::disconnect, payload);
        }
        if (c.event) {
            auto lost = nextEventOfType(*child, "connection-lost", lines, 30s);
            ASSERT_TRUE(lost) << ::testing::PrintToString(lines);
            EXPECT_EQ(*lost, *c.event);
        }
        ASSERT_TRUE(nextEventOfType(*child, "disconnected", lines, 30s));
        ASSERT_EQ(child->waitForExit(), 0);
        auto types = eventTypes(lines);
        EXPECT_EQ(std::count(types.begin(), types.end(), "user-disconnect"), 0);
        if (!c.event) {
            EXPECT_EQ(std::count(types.begin(), types.end(), "connection-lost"), 0);
        }
        expectOnlyEventLines(lines);
        ASSERT_TRUE(host.waitFor(ZVPacketType::disconnect, 3));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(disconnectReasons(host), std::vector<std::string>(3, c.controllerReason));
    }
}

}  // namespace
}  // namespace corvessa
