// Whole sessions between the real host and controller programs, driven by the parent stand-in
// (tools/corvessa-session) from the scripts in tests/tools/sessions.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <sys/wait.h>

namespace {

struct SessionCase {
    const char* script;
    const char* hostEnvironment;  // extra options for the stand-in about the host's display
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.script; }

std::string runStandIn(const SessionCase& c, int& status) {
    std::string source = CORVESSA_SOURCE_DIR;
    std::string command = "python3 " + source + "/tools/corvessa-session --verbose" +
                          " --host-bin " CORVESSA_HOST_BIN " --client-bin " CORVESSA_CLIENT_BIN +
                          " --script " + source + "/tests/tools/sessions/" + c.script + " " +
                          c.hostEnvironment + " 2>&1 </dev/null";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return "popen failed";
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

class SessionEndToEnd : public ::testing::TestWithParam<SessionCase> {};

TEST_P(SessionEndToEnd, ScriptPasses) {
    int status = 0;
    std::string output = runStandIn(GetParam(), status);
    EXPECT_EQ(status, 0) << output;
    // The stand-in masks the key; it must never have needed to.
    EXPECT_EQ(output.find("<key>"), std::string::npos) << output;
}

constexpr const char* kVirtualDisplay = "--host-unset DISPLAY --host-env CORVESSA_VIRTUAL_DISPLAY=1";
constexpr const char* kNoDisplay = "--host-unset DISPLAY --host-unset CORVESSA_VIRTUAL_DISPLAY";

INSTANTIATE_TEST_SUITE_P(Loopback, SessionEndToEnd,
                         ::testing::Values(SessionCase{"controller-quits.session", kVirtualDisplay},
                                           SessionCase{"kick-all.session", kVirtualDisplay},
                                           SessionCase{"host-shutdown.session", kVirtualDisplay},
                                           SessionCase{"controller-frozen.session", kVirtualDisplay},
                                           SessionCase{"host-frozen.session", kVirtualDisplay},
                                           SessionCase{"no-display.session", kNoDisplay}),
                         [](const ::testing::TestParamInfo<SessionCase>& info) {
                             std::string name = info.param.script;
                             name = name.substr(0, name.find('.'));
                             for (auto& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

}  // namespace
