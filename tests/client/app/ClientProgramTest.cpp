// The controller program driven as the parent drives it: arguments, standard input and output,
// exit statuses, and a host-role peer on loopback that opens its datagrams with the session key.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/ZVMicrophoneDeviceCatalog.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/Clock.h"
#include "support/ChildProcess.h"
#include "support/PulseAudioServer.h"
#include "support/StreamingTestHost.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kBinding(64, 'b');
constexpr uint32_t kEpoch = 7;
constexpr const char* kFailed = R"(ZV_EVENT {"type":"network-failed","error":"media_transport_init"})";

ZVBytes sessionKey() {
    ZVBytes key;
    for (size_t i = 0; i < kKeyHex.size(); i += 2) key.push_back(uint8_t(std::stoi(kKeyHex.substr(i, 2), nullptr, 16)));
    return key;
}

// The 31 session arguments (after the program path) for a peer on loopback.
std::vector<std::string> sessionArguments(uint16_t peerPort) {
    auto a = testing::controllerSessionArguments(peerPort, sessionKey(), "req-1", kEpoch, "session-42");
    a[29] = kBinding;
    return a;
}

// A host-role transport that learns the controller from its first authenticated datagram and
// records every datagram it opens.
class TestPeer {
public:
    TestPeer() : transport_(ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto")) {
        transport_->configure("-", 0, sessionKey(), 9);
        receiver_ = std::thread([this] {
            while (!stop_) {
                try {
                    ZVReceivedDatagram datagram = transport_->receiveDatagram();
                    std::lock_guard<std::mutex> guard(lock_);
                    received_.push_back({platform::uptimeMilliseconds(), datagram.type, datagram.payload});
                } catch (const ZVWireError&) {
                }
            }
        });
    }
    ~TestPeer() {
        stop_ = true;
        receiver_.join();
    }
    uint16_t port() const { return transport_->boundPort(); }

    struct Arrival {
        uint64_t atMs;
        uint8_t type;
        ZVBytes payload;
    };
    std::vector<Arrival> arrivals(uint8_t type) {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Arrival> matching;
        for (const auto& arrival : received_) {
            if (arrival.type == type) matching.push_back(arrival);
        }
        return matching;
    }
    bool waitFor(uint8_t type, size_t count, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (arrivals(type).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Arrival> received_;
    std::thread receiver_;
};

std::unique_ptr<ChildProcess> spawnClient(const std::vector<std::string>& arguments) {
    return ChildProcess::spawn(CORVESSA_CLIENT_BIN, arguments);
}

size_t countLines(const std::vector<std::string>& lines, const std::string& text) {
    return size_t(std::count(lines.begin(), lines.end(), text));
}

TEST(ClientProgram, UsageAndUtilityModeStatuses) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        bool usage;
    };
    const Case cases[] = {
        {{}, 2, true},
        {{"x"}, 2, true},
        {{"--resolve-udp"}, 2, false},
        {{"--resolve-udp", "a", "b"}, 2, false},
        {{"--local-ipv6"}, 2, false},
        {{"--local-ipv6", "0"}, 2, false},
        {{"--local-ipv6", "65536"}, 2, false},
        {{"--local-ipv6", "80", "auto", "extra"}, 2, false},
    };
    for (const auto& c : cases) {
        auto child = spawnClient(c.arguments);
        auto status = child->waitForExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, c.status) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(child->remainingOutput(), "");
        if (c.usage) {
            EXPECT_EQ(child->errorText(), "Usage: corvessa-client sessionID peerID [... mediaHost mediaPort sessionKey]\n");
        }
    }
}

TEST(ClientProgram, LocalIPv6PrintsOneJSONArray) {
    auto child = spawnClient({"--local-ipv6", "00080", "2001:db8::99"});
    ASSERT_EQ(child->waitForExit(), 0);
    EXPECT_EQ(child->remainingOutput(), "[]\n");
    child = spawnClient({"--local-ipv6", "9000"});
    ASSERT_EQ(child->waitForExit(), 0);
    std::string output = child->remainingOutput();
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.back(), '\n');
    auto document = nlohmann::json::parse(output);
    ASSERT_TRUE(document.is_array());
    for (const auto& candidate : document) {
        EXPECT_EQ(candidate["family"], 6);
        EXPECT_EQ(candidate["port"], 9000);
    }
}

TEST(ClientProgram, ListAudioPrintsOneLinePerInputDevice) {
    // Two inputs share a name, a third has its own; the sink's monitor is no input device.
    auto nullSource = [](const std::string& name, const std::string& description) {
        return "module-null-source source_name=" + name + " description='" + description + "'";
    };
    auto server = testing::PulseAudioServer::start(
        {{"speakers", "Speakers"}},
        {nullSource("desk_a", "Desk Mic"), nullSource("line", "Line In"), nullSource("desk_b", "Desk Mic")});
    if (!server) GTEST_SKIP() << "no PulseAudio daemon here";
    testing::ChildProcess::Options options;
    options.environment["PULSE_SERVER"] = server->address();
    auto child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, {"--list-audio"}, options);
    ASSERT_EQ(child->waitForExit(), 0);
    EXPECT_EQ(child->remainingOutput(), "ZV_MIC Desk Mic\nZV_MIC Line In\nZV_MIC Desk Mic (2)\n");
}

TEST(ClientProgram, InvalidLaunchListsFailWithTheTransportEvent) {
    std::vector<std::vector<std::string>> lists;
    auto base = sessionArguments(40000);
    auto tooFew = base;
    tooFew.pop_back();
    lists.push_back(tooFew);
    auto change = [&](size_t index, std::string value) {
        auto list = base;
        list[index] = std::move(value);
        lists.push_back(list);
    };
    change(24, kKeyHex.substr(1));      // 63-digit key
    change(30, "0");                    // send epoch 0
    change(30, "65536");                // send epoch 65536
    change(18, "1025");                 // microphone selection
    change(22, "::1");                  // loopback IPv6 peer
    change(23, "0");                    // peer port 0
    auto refused = base;
    refused.push_back("-");
    refused.push_back("features1:other:2:60:2");  // bound to another request
    lists.push_back(refused);
    auto twoNative = base;
    twoNative.push_back("native6:9,fd12::1,fd12::2,80");
    twoNative.push_back("native6:10,fd12::1,fd12::3,80");
    lists.push_back(twoNative);
    auto sameEpoch = base;
    sameEpoch.push_back("native6:7,fd12::1,fd12::2,80");
    lists.push_back(sameEpoch);
    lists.push_back({"--list-audio", "extra"});

    std::string failedLine(kFailed);
    failedLine += '\n';
    for (const auto& list : lists) {
        auto child = spawnClient(list);
        auto status = child->waitForExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 3) << ::testing::PrintToString(list);
        EXPECT_EQ(child->remainingOutput(), failedLine) << ::testing::PrintToString(list);
    }
}

TEST(ClientProgram, HelloEveryQuarterSecondThenSignalEndsTheSessionOnce) {
    TestPeer peer;
    auto child = spawnClient(sessionArguments(peer.port()));
    auto negotiating = child->waitForEvent("negotiating");
    ASSERT_TRUE(negotiating);
    auto event = nlohmann::json::parse(*negotiating);
    EXPECT_EQ(event["upnp"], false);
    EXPECT_GT(event["localPort"].get<int>(), 0);
    EXPECT_EQ(event.size(), 3u);

    ASSERT_TRUE(peer.waitFor(ZVPacketType::hello, 1));
    // Over two seconds a hello every 250 ms gives about eight; a busy loop would give hundreds.
    std::this_thread::sleep_for(2s);
    auto hellos = peer.arrivals(ZVPacketType::hello);
    EXPECT_GE(hellos.size(), 3u);
    EXPECT_LE(hellos.size(), 14u);
    EXPECT_EQ(hellos.front().payload, makeHelloPayload("session-42"));

    child->sendSignal(SIGTERM);
    ASSERT_TRUE(child->waitForEvent("disconnected"));
    ASSERT_EQ(child->waitForExit(), 0);
    child->sendSignal(SIGTERM);  // already gone: nothing more
    ASSERT_TRUE(peer.waitFor(ZVPacketType::disconnect, 3));
    std::this_thread::sleep_for(200ms);
    auto goodbyes = peer.arrivals(ZVPacketType::disconnect);
    EXPECT_EQ(goodbyes.size(), 3u);
    for (const auto& goodbye : goodbyes) EXPECT_EQ(stringFromBytes(goodbye.payload), "signal");
    auto rest = child->drainOutput(100ms);
    EXPECT_EQ(countLines(rest, R"(ZV_EVENT {"type":"disconnected"})"), 0u);
    EXPECT_EQ(child->remainingOutput(), "");
}

TEST(ClientProgram, NoAcceptanceEndsWithConnectTimeout) {
    TestPeer peer;
    auto child = spawnClient(sessionArguments(peer.port()));
    ASSERT_TRUE(child->waitForEvent("negotiating"));
    child->closeInput();  // the end of the parent's input does not end the session
    auto timeout = child->waitForEvent("connect-timeout", 60s);
    ASSERT_TRUE(timeout);
    EXPECT_EQ(*timeout, R"({"type":"connect-timeout","error":"media_connect_timeout"})");
    ASSERT_TRUE(child->waitForEvent("disconnected"));
    ASSERT_EQ(child->waitForExit(), 0);
    EXPECT_EQ(child->remainingOutput(), "");
    ASSERT_TRUE(peer.waitFor(ZVPacketType::disconnect, 3));
    for (const auto& goodbye : peer.arrivals(ZVPacketType::disconnect)) {
        EXPECT_EQ(stringFromBytes(goodbye.payload), "connect-timeout");
    }
    // Hellos went on until the end: far more than a handful over 25 seconds.
    EXPECT_GT(peer.arrivals(ZVPacketType::hello).size(), 40u);
}

TEST(ClientProgram, CommandLinesAndTheirAnswers) {
    TestPeer peer;
    auto child = spawnClient(sessionArguments(peer.port()));
    ASSERT_TRUE(child->waitForEvent("negotiating"));

    child->writeLine("ZV_LANGUAGE 1 de-DE");
    child->writeLine("ZV_LANGUAGE 1 zh-CN extra");
    child->writeLine("ZV_LANGUAGE 1 zh-CN");
    EXPECT_EQ(child->waitForEvent("language"), R"({"type":"language","locale":"zh-CN"})");
    child->writeLine("ZV_LANGUAGE 1 en-US");
    EXPECT_EQ(child->waitForEvent("language"), R"({"type":"language","locale":"en-US"})");

    child->writeLine("ZV_RECONNECT 2 not-an-address");
    EXPECT_EQ(child->waitForEvent("media-reconnect"), R"({"type":"media-reconnect","status":-1,"error":"invalid_command"})");

    child->writeLine("ZV_CLIENT_PUNCH req-1 1 198.51.100.7 4 1023");  // malformed: no answer
    child->writeLine("ZV_CLIENT_PUNCH  req-1 1 198.51.100.7 4 5000");
    EXPECT_EQ(child->waitForEvent("candidate-punch"), R"({"type":"candidate-punch","batch":4,"queued":false})");

    std::string payload;
    for (int i = 0; i < 47; ++i) payload += "ab";
    child->writeLine("ZV_PROBE2 127.0.0.1 " + std::to_string(peer.port()) + " " + payload);  // 47 bytes: nothing
    child->writeLine("ZV_PROBE2 127.0.0.1 " + std::to_string(peer.port()) + " " + payload + "ab");
    EXPECT_EQ(child->waitForEvent("media-probe"), R"({"type":"media-probe","status":0})");

    child->writeLine(std::string(70000, 'x'));  // an endless line is dropped whole
    child->writeLine("ZV_SETTINGS host 60 2 0 1 20 1 0");
    child->writeLine("ZV_REMOTE_METRICS 1 12.5");
    child->writeLine("ZV_CONNECTING 1 req-1 7 connecting - 0 0 a");
    child->writeLine("ZV_HOTKEYS hotkeys1:F10");
    child->writeLine("ZV_LANGUAGE 1 zh-CN");
    // Everything in between was taken without an answer of its own; the next answer is the language.
    EXPECT_EQ(child->waitForEvent("language"), R"({"type":"language","locale":"zh-CN"})");

    // A last line without its newline, followed by the end of input, is still a line.
    child->writeRaw("ZV_LANGUAGE 1 en-US");
    child->closeInput();
    EXPECT_EQ(child->waitForEvent("language"), R"({"type":"language","locale":"en-US"})");

    child->sendSignal(SIGINT);
    ASSERT_TRUE(child->waitForEvent("disconnected"));
    ASSERT_EQ(child->waitForExit(), 0);
    // Besides the answers only the stream steering spoke (its requests and the live settings),
    // and the teardown stopped the microphone's capture with its report.
    for (const auto& line : child->skipped()) {
        auto type = testing::eventType(line);
        if (type == "microphone-capture") {
            EXPECT_EQ(line, R"({"type":"microphone-capture","status":"disabled","backend":"coreaudio"})");
        } else if (type != "resolution-request" && type != "stream-config-request" && type != "session-settings") {
            ADD_FAILURE() << "unexpected event " << line;
        }
    }
}

}  // namespace
}  // namespace corvessa
