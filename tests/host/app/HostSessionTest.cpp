#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "support/ChildProcess.h"

using namespace corvessa::testing;

namespace {

const std::string sessionUsage = "Usage: corvessa-host sessionID [signalHost] [signalPort] ...\n";
const std::string runtimeWithoutDisplay =
    R"({"type":"host-runtime","screenCapture":false,"accessibility":false,"inputMonitoring":false,)"
    R"("video":"videotoolbox","audio":"screencapturekit-opus","encoderPolicy":"software","transport":"aes-256-gcm"})";
const std::string key64(64, 'b');
const std::string identity64(64, 'c');
// A line with a fixed answer and no effect: ports below 1024 are never aligned to.
const std::string sentinel = "ZV_MEDIA_ALIGN 1";
const std::string sentinelAnswer = R"({"type":"media-aligned","status":-1,"port":0})";
const std::string kickAnswer = R"({"type":"guest-kick-all","kicked":0})";

// A UDP socket of the test: holds a port, or receives what the host sends to it.
struct UdpSocket {
    int fd = -1;
    uint16_t port = 0;
    explicit UdpSocket(bool ipv6Any) {
        if (ipv6Any) {
            fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
            int off = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_any;
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            socklen_t length = sizeof address;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            port = ntohs(address.sin6_port);
        } else {
            fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            socklen_t length = sizeof address;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            port = ntohs(address.sin_port);
        }
    }
    ~UdpSocket() { ::close(fd); }
    std::optional<std::string> receive(int timeoutMs = 20000) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, timeoutMs) <= 0) return std::nullopt;
        char buffer[2048];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, size_t(n));
    }
};

uint16_t freePort() {
    UdpSocket probe(true);
    return probe.port;
}

ChildProcess::Options quietEnvironment() {
    ChildProcess::Options options;
    options.environment["DISPLAY"] = std::nullopt;
    options.environment["PULSE_SERVER"] = "unix:/nonexistent/corvessa-no-server";
    return options;
}

struct StartedHost {
    std::unique_ptr<ChildProcess> process;
    uint16_t port = 0;
};

// Starts a session and reads its three start-up events.
StartedHost startHost(std::vector<std::string> arguments, std::vector<std::string>* events = nullptr) {
    StartedHost started;
    started.process = ChildProcess::spawn(CORVESSA_HOST_BIN, arguments, quietEnvironment());
    if (!started.process) return started;
    std::vector<std::string> first;
    for (int i = 0; i < 3; ++i) {
        auto event = started.process->readEvent();
        if (!event) break;
        first.push_back(*event);
    }
    if (first.size() == 3 && eventType(first[1]) == "media-listener") {
        started.port = uint16_t(std::stoi(first[1].substr(first[1].find(':', 20) + 1)));
    }
    if (events) *events = first;
    return started;
}

std::string hexPayload(size_t bytes) {
    std::string text;
    for (size_t i = 0; i < bytes; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", unsigned(i * 7 + 1) & 0xFF);
        text += pair;
    }
    return text;
}

void expectStopsOn(ChildProcess& host, int signal) {
    host.sendSignal(signal);
    EXPECT_EQ(host.waitForEvent("host-stopped"), std::optional<std::string>(R"({"type":"host-stopped"})"));
    EXPECT_EQ(host.waitForExit(), 0);
}

}  // namespace

TEST(HostSession, StartReportsRuntimeListenerAndReady) {
    struct Case { std::vector<std::string> arguments; std::string ready; };
    const Case cases[] = {
        {{"short"}, R"({"type":"host-ready","name":"Corvessa","session":"short","codec":"hevc","fps":60,"bitrate":10})"},
        {{"0123456789abcdefXYZ", "-", "-", "25", "30", "0"},
         R"({"type":"host-ready","name":"Corvessa","session":"0123456789abcdef","codec":"h264","fps":30,"bitrate":25})"},
        // Sixteen characters, not bytes; outside text is quoted, never spliced raw.
        {{"\xc3\xa9\xe4\xb8\xad\"\\0123456789abcdef", "-", "-", "-", "30", "7", "-", "-", "-", "-", "-", "-", "-",
          "-", "-", "-", "-", "500"},
         "{\"type\":\"host-ready\",\"name\":\"Corvessa\",\"session\":\"\xc3\xa9\xe4\xb8\xad\\\"\\\\0123456789ab\","
         "\"codec\":\"hevc\",\"fps\":240,\"bitrate\":10}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        std::vector<std::string> events;
        auto host = startHost(c.arguments, &events);
        ASSERT_TRUE(host.process);
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[0], runtimeWithoutDisplay);
        EXPECT_EQ(eventType(events[1]), "media-listener");
        EXPECT_GT(host.port, 0);
        EXPECT_EQ(events[2], c.ready);
        expectStopsOn(*host.process, SIGTERM);
    }
}

TEST(HostSession, FixedListenerPort) {
    uint16_t port = freePort();
    std::vector<std::string> arguments(13, "-");
    arguments[0] = "fixed";
    arguments[11] = std::to_string(port);
    auto host = startHost(arguments);
    ASSERT_TRUE(host.process);
    EXPECT_EQ(host.port, port);
    // A configured port is never moved.
    host.process->writeLine("ZV_MEDIA_ALIGN " + std::to_string(freePort()));
    EXPECT_EQ(host.process->readEvent(), R"({"type":"media-aligned","status":-1,"port":0})");
    expectStopsOn(*host.process, SIGINT);

    UdpSocket holder(true);
    arguments[11] = std::to_string(holder.port);
    auto refused = ChildProcess::spawn(CORVESSA_HOST_BIN, arguments, quietEnvironment());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->waitForExit(), 2);
    EXPECT_EQ(refused->errorText(), sessionUsage);
    EXPECT_EQ(refused->remainingOutput(), "");
}

TEST(HostSession, CommandTable) {
    auto host = startHost({"commands"});
    ASSERT_TRUE(host.process);
    UdpSocket receiver(false);
    uint16_t alignPort = freePort();
    const std::string clipboard = "00112233445566778899aabbccddeeff";
    const std::string closedClipboard = "ffeeddccbbaa99887766554433221100";
    const std::string peer127 = "ZV_PEER 127.0.0.1 5000 " + key64 + " 7 " + identity64;

    const std::string refused = R"({"type":"peer-configured","status":-1})";
    struct Case {
        std::string line;
        std::vector<std::string> answers;  // empty: the line must produce nothing
        // "[diag] peer configured status=..." written by the line: 0, -1, or none.
        std::optional<int> peerStatus = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"ZV_UNKNOWN 1", {}},
        {"zv_media_align 1", {}},
        {"   ", {}},
        {"ZV_PERMISSIONS_CHECK", {runtimeWithoutDisplay}},
        {"  ZV_PERMISSIONS_CHECK   ", {runtimeWithoutDisplay}},
        {"ZV_PERMISSIONS_CHECK now", {}},
        {"ZV_MEDIA_ALIGN 1023", {R"({"type":"media-aligned","status":-1,"port":0})"}},
        {"ZV_MEDIA_ALIGN", {R"({"type":"media-aligned","status":-1,"port":0})"}},
        {"ZV_MEDIA_ALIGN " + std::to_string(alignPort),
         {R"({"type":"media-aligned","status":0,"port":)" + std::to_string(alignPort) + "}",
          R"({"type":"media-listener","port":)" + std::to_string(alignPort) + "}"}},
        // The port already announced is not announced again.
        {"ZV_MEDIA_ALIGN " + std::to_string(alignPort),
         {R"({"type":"media-aligned","status":0,"port":)" + std::to_string(alignPort) + "}"}},
        {"ZV_LOCAL_DISCONNECT_KEY 1", {R"({"type":"local-disconnect-key","armed":false,"status":-1})"}},
        {"ZV_LOCAL_DISCONNECT_KEY 1 Ctrl+Alt+D", {R"({"type":"local-disconnect-key","armed":false,"status":-1})"}},
        {"ZV_LOCAL_DISCONNECT_KEY 0", {R"({"type":"local-disconnect-key","armed":false,"status":0})"}},
        {"ZV_LOCAL_DISCONNECT_KEY 2", {}},
        {"ZV_LOCAL_DISCONNECT_KEY 1 F1 F2", {}},
        {"ZV_PROBE2 127.0.0.1 " + std::to_string(receiver.port) + " " + hexPayload(48),
         {R"({"type":"media-probe","status":0})"}},
        {"ZV_PROBE2 127.0.0.1 " + std::to_string(receiver.port) + " " + hexPayload(47), {}},
        {"ZV_PROBE2 127.0.0.1 " + std::to_string(receiver.port) + " " + hexPayload(513), {}},
        {"ZV_PROBE2 127.0.0.1 0 " + hexPayload(48), {R"({"type":"media-probe","status":-1})"}},
        {"ZV_KICK_ALL", {kickAnswer}},
        {"ZV_KICK_ALL now please", {kickAnswer}},
        {"ZV_FILE_CONTROL 1 cancel x", {}},
        {"ZV_CLIPBOARD_SESSION_END " + closedClipboard, {}},
        {"ZV_NATIVE_PATH r1 -", {}},  // no peer yet
        {"ZV_PUNCH r1 192.0.2.1", {}},
        {"ZV_PUNCH_RANGE r1 192.0.2.1 0 0 0 0 0 0 0 - 0", {}},
        {"ZV_PEER 127.0.0.1 5000 " + key64 + " 7", {}},
        {"ZV_PEER - 0 " + key64 + " 1 " + identity64,
         {R"({"type":"peer-configured","status":0,"peer":"-","port":0})"}, 0},
        {peer127 + " r1 - features1:r1:34:60:2",
         {R"({"type":"peer-configured","status":0,"peer":"127.0.0.1","port":5000})"}, 0},
        // The same request with other features, or features of another request: dropped.
        {peer127 + " r1 - features1:r1:2:60:2", {}},
        {peer127 + " r1 - features1:r2:0:60:0", {}},
        {peer127 + " r1 -", {}},  // "-" is a clipboard session only with a features token
        {"ZV_NATIVE_PATH r1 -", {R"({"type":"native-path-configured","status":0})"}},
        {"ZV_NATIVE_PATH r2 -", {}},
        {"ZV_NATIVE_PATH r1 native6:garbage", {}},
        // A peer the link would refuse is refused before anything changes, and the log says so...
        {"ZV_PEER example.invalid 5000 " + key64 + " 7 " + identity64 + " r3", {refused}, -1},
        {"ZV_PEER 127.0.0.1 0 " + key64 + " 7 " + identity64 + " r3", {refused}, -1},
        {"ZV_PEER fd00::1%lo 5000 " + key64 + " 7 " + identity64 + " r3", {refused}, -1},
        // ...while a refused clipboard session is only answered.
        {peer127 + " r3 " + closedClipboard, {refused}},
        // ...so the configured peer r1 is still in place.
        {"ZV_NATIVE_PATH r1 -", {R"({"type":"native-path-configured","status":0})"}},
        {"ZV_MEDIA_ALIGN " + std::to_string(freePort()), {R"({"type":"media-aligned","status":-1,"port":0})"}},
        {peer127 + " r4 " + clipboard + " features1:r4:0:60:0 native6-pending",
         {R"({"type":"peer-configured","status":0,"peer":"127.0.0.1","port":5000})"}, 0},
        // Kicking forgets the request: commands naming it are ignored until the next peer.
        {"ZV_NATIVE_PATH r4 -", {R"({"type":"native-path-configured","status":0})"}},
        {"ZV_KICK_ALL", {kickAnswer}},
        {"ZV_NATIVE_PATH r4 -", {}},
    };
    const std::string configuredLine = "[diag] peer configured status=0\n";
    const std::string refusedLine = "[diag] peer configured status=-1\n";
    size_t configuredLines = 0, refusedLines = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(host.process->writeLine(c.line));
        if (c.answers.empty()) {
            // Nothing may come before the answer to the next, well-known line.
            host.process->writeLine(sentinel);
            EXPECT_EQ(host.process->readEvent(), sentinelAnswer);
        }
        for (const auto& answer : c.answers) EXPECT_EQ(host.process->readEvent(), answer);
        if (c.peerStatus) (*c.peerStatus == 0 ? configuredLines : refusedLines) += 1;
        // Standard error is read on its own: wait for what this line writes, then check that
        // nothing more was written.
        EXPECT_TRUE(host.process->waitForErrorCount(configuredLine, configuredLines));
        EXPECT_TRUE(host.process->waitForErrorCount(refusedLine, refusedLines));
        EXPECT_EQ(host.process->errorCount(configuredLine), configuredLines);
        EXPECT_EQ(host.process->errorCount(refusedLine), refusedLines);
    }
    // The probe went out unsealed, byte for byte.
    std::string payload;
    for (size_t i = 0; i < 48; ++i) payload.push_back(char((i * 7 + 1) & 0xFF));
    EXPECT_EQ(receiver.receive(), payload);

    // A last line without its line end, followed by the end of input, is still a line.
    ASSERT_TRUE(host.process->writeRaw("ZV_KICK_ALL"));
    host.process->closeInput();
    EXPECT_EQ(host.process->readEvent(), kickAnswer);
    expectStopsOn(*host.process, SIGTERM);
}

TEST(HostSession, OverLongLinesAreDroppedWhole) {
    auto host = startHost({"long-lines"});
    ASSERT_TRUE(host.process);
    // A line of exactly 64 KiB still counts; one byte more is dropped with a diagnostic.
    std::string padded = sentinel + std::string(65536 - sentinel.size(), ' ');
    host.process->writeLine(padded);
    EXPECT_EQ(host.process->readEvent(), sentinelAnswer);
    std::string tooLong = "ZV_PERMISSIONS_CHECK" + std::string(65537 - 20, ' ');
    host.process->writeLine(tooLong);
    host.process->writeLine(std::string(200000, 'x'));
    host.process->writeLine(sentinel);
    EXPECT_EQ(host.process->readEvent(), sentinelAnswer);
    // Standard error is read on its own: wait for both lines rather than assume they are in.
    const std::string dropped = "[diag] parent command line dropped: longer than 65536 bytes\n";
    EXPECT_TRUE(host.process->waitForError(dropped + dropped));
    expectStopsOn(*host.process, SIGTERM);
}

TEST(HostSession, SignalsStopItAndTheEndOfInputDoesNot) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        auto host = startHost({"signals"});
        ASSERT_TRUE(host.process);
        host.process->closeInput();
        EXPECT_FALSE(host.process->waitForExit(700ms));  // still serving
        // A second signal while stopping does nothing more.
        host.process->sendSignal(signal);
        host.process->sendSignal(signal);
        EXPECT_EQ(host.process->waitForEvent("host-stopped"), std::optional<std::string>(R"({"type":"host-stopped"})"));
        EXPECT_EQ(host.process->waitForExit(), 0);
        EXPECT_EQ(host.process->remainingOutput(), "");
    }
}
