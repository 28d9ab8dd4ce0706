// Whole sessions between the real host and controller programs, driven by the parent stand-in
// (tools/corvessa-session) from the scripts in tests/tools/sessions: on loopback (a reconnect to
// a new mapping of the host's port, and a host silent past the stall limit among them), and with
// each program in a network namespace of its own, joined by a veth pair.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "support/NetworkNamespace.h"
#include "support/SessionStandIn.h"
#include "support/XvfbServer.h"

namespace {

using corvessa::testing::NetworkNamespace;
using corvessa::testing::XvfbServer;

struct SessionCase {
    const char* script;
    const char* hostEnvironment;  // extra options for the stand-in about the host's display
    // Each program gets a private Xvfb: the host captures and injects into its own, the
    // controller shows its window on the other, where xdotool types into it.
    bool privateDisplays = false;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.script; }

std::string runStandIn(const std::string& script, const std::string& options, int& status) {
    std::string source = CORVESSA_SOURCE_DIR;
    std::string command = "python3 " + source + "/tools/corvessa-session --verbose" +
                          " --host-bin " CORVESSA_HOST_BIN " --client-bin " CORVESSA_CLIENT_BIN +
                          " --script " + source + "/tests/tools/sessions/" + script + " " + options +
                          " 2>&1 </dev/null";
    // A folder of its own only to keep the output of a session that fails.
    corvessa::testing::PrivateSessionFolders folders("session");
    return corvessa::testing::runKeptSession(command, folders, status);
}

class SessionEndToEnd : public ::testing::TestWithParam<SessionCase> {};

std::string testName(const char* script) {
    std::string name = script;
    name = name.substr(0, name.find('.'));
    for (auto& ch : name)
        if (ch == '-') ch = '_';
    return name;
}

TEST_P(SessionEndToEnd, ScriptPasses) {
    std::string options = GetParam().hostEnvironment;
    std::unique_ptr<XvfbServer> hostDisplay, controllerDisplay;
    if (GetParam().privateDisplays) {
        hostDisplay = XvfbServer::start(1280, 720);
        controllerDisplay = XvfbServer::start();
        if (!hostDisplay || !controllerDisplay) GTEST_SKIP() << "Xvfb is not available";
        options += " --host-unset CORVESSA_VIRTUAL_DISPLAY --host-env DISPLAY=" + hostDisplay->display() +
                   " --client-env DISPLAY=" + controllerDisplay->display() +
                   " --client-env SDL_RENDER_DRIVER=software --client-env SDL_FRAMEBUFFER_ACCELERATION=0";
    }
    int status = 0;
    std::string output = runStandIn(GetParam().script, options, status);
    EXPECT_EQ(status, 0) << output;
    // The stand-in masks the key; it must never have needed to.
    EXPECT_EQ(output.find("<key>"), std::string::npos) << output;
}

constexpr const char* kVirtualDisplay = "--host-unset DISPLAY --host-env CORVESSA_VIRTUAL_DISPLAY=1";
constexpr const char* kNoDisplay = "--host-unset DISPLAY --host-unset CORVESSA_VIRTUAL_DISPLAY";
constexpr const char* kAlignedHostPort = "--align-host-port";

INSTANTIATE_TEST_SUITE_P(Loopback, SessionEndToEnd,
                         ::testing::Values(SessionCase{"controller-quits.session", kVirtualDisplay},
                                           SessionCase{"kick-all.session", kVirtualDisplay},
                                           SessionCase{"host-shutdown.session", kVirtualDisplay},
                                           SessionCase{"controller-frozen.session", kVirtualDisplay},
                                           SessionCase{"host-frozen.session", kVirtualDisplay},
                                           SessionCase{"no-display.session", kNoDisplay},
                                           SessionCase{"reconnect.session", kAlignedHostPort, true},
                                           SessionCase{"stall-limit.session", kVirtualDisplay}),
                         [](const ::testing::TestParamInfo<SessionCase>& info) { return testName(info.param.script); });

// The host runs in namespace "a" (10.79.0.1, fd79::1), the controller in "b" (10.79.0.2,
// fd79::2); the IPv6-only case gives the link no IPv4 address at all.
struct NamespaceCase {
    const char* script;
    bool withIPv4;
    const char* options;  // addresses and extra controller arguments for the stand-in
};

void PrintTo(const NamespaceCase& c, std::ostream* os) { *os << c.script; }

class SessionInNamespaces : public ::testing::TestWithParam<NamespaceCase> {};

TEST_P(SessionInNamespaces, ScriptPasses) {
    std::string why = NetworkNamespace::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    auto a = NetworkNamespace::create();
    auto b = NetworkNamespace::create();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(NetworkNamespace::link(*a, "va", *b, "vb"));
    ASSERT_TRUE(a->exec("ip -6 addr add fd79::1/64 dev va nodad") && b->exec("ip -6 addr add fd79::2/64 dev vb nodad"));
    if (GetParam().withIPv4) {
        ASSERT_TRUE(a->exec("ip addr add 10.79.0.1/24 dev va") && b->exec("ip addr add 10.79.0.2/24 dev vb"));
    }
    int status = 0;
    std::string options = std::string(kVirtualDisplay) + " --host-netns " + a->name() + " --client-netns " + b->name() +
                          " " + GetParam().options;
    std::string output = runStandIn(GetParam().script, options, status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("<key>"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Namespaces, SessionInNamespaces,
    ::testing::Values(
        NamespaceCase{"ipv6-only.session", false,
                      "--host-address fd79::1 --host-listen auto --client-address fd79::2 --client-bind fd79::2"},
        NamespaceCase{"native-sibling.session", true,
                      "--host-address 10.79.0.1 --client-address 10.79.0.2 "
                      "--client-arg native6:{client_native_epoch},fd79::2,fd79::1,{host_port}"}),
    [](const ::testing::TestParamInfo<NamespaceCase>& info) { return testName(info.param.script); });

}  // namespace
