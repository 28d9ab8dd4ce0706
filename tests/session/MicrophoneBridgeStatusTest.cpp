// The host's bridge status text: what the host writes and what the controller accepts.
#include "session/ZVMicrophoneBridgeStatus.h"

#include <gtest/gtest.h>

namespace corvessa {
namespace {

TEST(MicrophoneBridgeStatus, TheHostsText) {
    struct Case {
        ZVMicrophoneBridgeStatus status;
        std::string text;
    };
    const Case cases[] = {
        {{true, "coreaudio-vb-cable", "CABLE Input", std::nullopt, std::nullopt}, "ready|coreaudio-vb-cable|CABLE Input"},
        {{true, "coreaudio-vb-cable", "CABLE Input", "active", std::nullopt},
         "ready|coreaudio-vb-cable|CABLE Input|active"},
        // A missing reason is only written while not ready; it still makes the fourth field.
        {{true, "coreaudio-vb-cable", "CABLE Input", std::nullopt, "sink-failed"}, "ready|coreaudio-vb-cable|CABLE Input|"},
        {{false, "coreaudio-vb-cable", "none", std::nullopt, "no-virtual-sink"},
         "unavailable|coreaudio-vb-cable|none||no-virtual-sink"},
        {{false, "coreaudio-vb-cable", "none", "restored", "sink-failed"},
         "unavailable|coreaudio-vb-cable|none|restored|sink-failed"},
        {{false, "coreaudio-vb-cable", "A|B", std::nullopt, std::nullopt}, "unavailable|coreaudio-vb-cable|A B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZVMicrophoneBridgeStatus::reportKey(c.status), c.text);
    }
}

TEST(MicrophoneBridgeStatus, TheControllersReading) {
    struct Case {
        std::string text;
        std::optional<ZVMicrophoneBridgeStatus> status;
    };
    const std::string longDevice(128, 'd');
    const Case cases[] = {
        {"ready|coreaudio-vb-cable|CABLE", ZVMicrophoneBridgeStatus{true, "coreaudio-vb-cable", "CABLE", {}, {}}},
        {"ready|b|D|user-overridden", ZVMicrophoneBridgeStatus{true, "b", "D", "user-overridden", {}}},
        {"unavailable|b|none||no-virtual-sink", ZVMicrophoneBridgeStatus{false, "b", "none", {}, "no-virtual-sink"}},
        {"unavailable|b|none|active|sink-failed", ZVMicrophoneBridgeStatus{false, "b", "none", "active", "sink-failed"}},
        {"unavailable|b|" + longDevice, ZVMicrophoneBridgeStatus{false, "b", longDevice, {}, {}}},
        {"ready|b|D||sink-failed", std::nullopt},        // a reason needs "unavailable"
        {"unavailable|b|D||Sink-failed", std::nullopt},  // upper case in the reason
        {"unavailable|b|D|", std::nullopt},               // an empty fourth field needs a fifth
        {"unavailable|b|D|paused", std::nullopt},
        {"ready|b", std::nullopt},
        {"ready|b|D|active|x|y", std::nullopt},
        {"Ready|b|D", std::nullopt},
        {"ready||D", std::nullopt},
        {"ready|b c|D", std::nullopt},
        {"ready|" + std::string(33, 'b') + "|D", std::nullopt},
        {"ready|b|", std::nullopt},
        {"ready|b|" + longDevice + "d", std::nullopt},
        {"ready|b|line\nfeed", std::nullopt},
        {"ready|b|\xff", std::nullopt},
        {"unavailable|b|D||" + std::string(33, 'r'), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseMicrophoneBridgeStatus(c.text), c.status);
    }
}

TEST(MicrophoneBridgeStatus, AnyDeviceNameReachesTheControllerReadable) {
    struct Case {
        std::string name;
        std::string reported;
    };
    const std::string euro = "\xe2\x82\xac";  // three bytes
    const Case cases[] = {
        {"CABLE Input", "CABLE Input"},
        {"A|B", "A B"},
        {"tab\there", "tab here"},
        {"", "none"},
        {"\xff\xfe", "none"},
        {"ok\xffok", "okok"},
        {std::string(200, 'x'), std::string(128, 'x')},
        // Cut on a character boundary: 42 euros are 126 bytes, a 43rd would pass 128.
        {std::string(2, 'x') + [&] {
             std::string s;
             for (int i = 0; i < 50; ++i) s += euro;
             return s;
         }(),
         std::string(2, 'x') + [&] {
             std::string s;
             for (int i = 0; i < 42; ++i) s += euro;
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reportedMicrophoneDeviceName(c.name), c.reported);
        // Whatever the name, a ready bridge's status is accepted by the controller.
        ZVMicrophoneBridgeStatus status{true, "coreaudio-vb-cable", c.name, "active", {}};
        auto parsed = parseMicrophoneBridgeStatus(ZVMicrophoneBridgeStatus::reportKey(status));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->device, c.reported);
    }
}

}  // namespace
}  // namespace corvessa
