// The local disconnect key's decisions, with the keyboard watch replaced by the test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "host/input/ZVHostLocalDisconnectKeyTap.h"
#include "platform/EventPosting.h"

using namespace corvessa;
using platform::TapDecision;
using platform::TapEvent;

namespace {

constexpr uint16_t kF12 = 111, kShiftLeft = 56, kControlLeft = 59;

class FakeTap : public platform::KeyboardTap {
public:
    explicit FakeTap(std::optional<uint16_t>& held) : held_(held) {}
    bool setHeldKey(std::optional<uint16_t> keyCode) override {
        held_ = keyCode;
        return refuse ? false : true;
    }
    void stop() override {}
    bool refuse = false;

private:
    std::optional<uint16_t>& held_;
};

struct Harness {
    std::mutex lock;
    std::condition_variable fired;
    std::vector<std::string> presses;
    std::optional<uint16_t> heldKey;
    int created = 0;
    bool failCreation = false;
    bool targetIsClient = false;
    std::unique_ptr<ZVHostLocalDisconnectKeyTap> tap;

    Harness() {
        tap = std::make_unique<ZVHostLocalDisconnectKeyTap>(
            [this](const ZVHotkeyBinding& binding) {
                std::lock_guard<std::mutex> guard(lock);
                presses.push_back(binding.canonical);
                fired.notify_all();
            },
            [] { return std::make_pair(true, false); }, [this](const TapEvent&) { return targetIsClient; },
            [this](std::optional<uint16_t> key, platform::KeyboardTap::Handler, std::string& failure)
                -> std::unique_ptr<platform::KeyboardTap> {
                if (failCreation) {
                    failure = "refused";
                    return nullptr;
                }
                ++created;
                heldKey = key;
                return std::make_unique<FakeTap>(heldKey);
            });
    }
    std::vector<std::string> waitForPresses(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        fired.wait_for(guard, std::chrono::seconds(10), [&] { return presses.size() >= count; });
        return presses;
    }
    TapDecision key(uint16_t code, bool down, bool repeat = false, uint64_t mark = 0) {
        TapEvent event;
        event.type = down ? TapEvent::Type::keyDown : TapEvent::Type::keyUp;
        event.keyCode = code;
        event.isRepeat = repeat;
        event.userData = mark;
        return tap->handleEvent(event);
    }
    void modifier(uint16_t code, uint64_t flags, int64_t pid = 0) {
        TapEvent event;
        event.type = TapEvent::Type::flagsChanged;
        event.keyCode = code;
        event.flags = flags;
        event.pid = pid;
        tap->handleEvent(event);
    }
};

ZVHotkeyBinding binding(const char* text) { return *ZVHotkeyBinding::parse(std::string_view(text)); }

}  // namespace

TEST(LocalDisconnectKey, KeyCodesOfBindings) {
    EXPECT_EQ(keyCodeForBinding(binding("F12")), 111);
    EXPECT_EQ(keyCodeForBinding(binding("F13")), 105);
    EXPECT_EQ(keyCodeForBinding(binding("F15")), 113);
    EXPECT_EQ(keyCodeForBinding(binding("Ctrl+A")), 0);
    EXPECT_EQ(keyCodeForBinding(binding("F16")), 106);
    EXPECT_FALSE(keyCodeForBinding(ZVHotkeyBinding{70, 0, "PrintScreen"}));  // 105 stands for F13 here
}

TEST(LocalDisconnectKey, PhysicalPressFiresAndIsSwallowed) {
    Harness harness;
    ASSERT_TRUE(harness.tap->arm(binding("F12")));
    EXPECT_EQ(harness.heldKey, kF12);
    // Not the binding's key: passes.
    EXPECT_EQ(harness.key(0, true), TapDecision::pass);
    EXPECT_EQ(harness.key(kF12, true), TapDecision::swallow);
    // Its repeats and its release are swallowed; the next press fires again.
    EXPECT_EQ(harness.key(kF12, true, true), TapDecision::swallow);
    EXPECT_EQ(harness.key(kF12, false), TapDecision::swallow);
    EXPECT_EQ(harness.key(kF12, true), TapDecision::swallow);
    EXPECT_EQ(harness.waitForPresses(2), (std::vector<std::string>{"F12", "F12"}));
}

TEST(LocalDisconnectKey, WhatPassesThrough) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> before;
        uint64_t mark;
    };
    const Case cases[] = {
        {"with an extra modifier held", [](Harness& h) { h.modifier(kShiftLeft, 0x20002); }, 0},
        {"injected by the host for its guest", [](Harness&) {}, platform::EventPoster::kHostEventMark},
        {"aimed at the controller on this machine", [](Harness& h) { h.targetIsClient = true; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        ASSERT_TRUE(harness.tap->arm(binding("F12")));
        c.before(harness);
        EXPECT_EQ(harness.key(kF12, true, false, c.mark), TapDecision::pass);
        EXPECT_EQ(harness.key(kF12, true, true, c.mark), TapDecision::pass);
        EXPECT_EQ(harness.key(kF12, false, false, c.mark), TapDecision::pass);
    }
    // Modifier presses of a posting process do not count as held.
    Harness harness;
    ASSERT_TRUE(harness.tap->arm(binding("Shift+F12")));
    harness.modifier(kShiftLeft, 0x20002, 4242);
    EXPECT_EQ(harness.key(kF12, true), TapDecision::pass);
    harness.modifier(kShiftLeft, 0x20002);
    EXPECT_EQ(harness.key(kF12, true), TapDecision::swallow);
    EXPECT_EQ(harness.waitForPresses(1), std::vector<std::string>{"Shift+F12"});
    // Disarmed: everything passes.
    harness.tap->disarm();
    EXPECT_EQ(harness.key(kF12, true), TapDecision::pass);
}

TEST(LocalDisconnectKey, ArmingAgain) {
    Harness harness;
    ASSERT_TRUE(harness.tap->arm(binding("F12")));
    harness.modifier(kControlLeft, 0x40001);
    // The same binding keeps what is held; another one starts afresh and holds its own key.
    ASSERT_TRUE(harness.tap->arm(binding("F12")));
    EXPECT_EQ(harness.tap->policy().physicalModifiers, 1);
    ASSERT_TRUE(harness.tap->arm(binding("F11")));
    EXPECT_EQ(harness.tap->policy().physicalModifiers, 0);
    EXPECT_EQ(harness.heldKey, 103);
    EXPECT_EQ(harness.created, 1);

    // A watch that cannot be started, or a key that cannot be held, is not armed.
    Harness refused;
    refused.failCreation = true;
    EXPECT_FALSE(refused.tap->arm(binding("F12")));
    EXPECT_FALSE(refused.tap->armed());
}
