// The hotkey router on its own: which key records reach the host and which actions fire, for
// key sequences a person types.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "client/media/ZVHotkeyRouter.h"

using namespace corvessa;

namespace {

constexpr int32_t kCtrl = 224, kShift = 225, kAlt = 226, kZ = 29, kC = 6, kF11 = 68, kF12 = 69;

using Sent = std::tuple<int32_t, bool, int32_t>;  // key, down, native modifiers

struct Step {
    int32_t key;
    bool down;
    uint8_t modifiers;  // the hotkey modifier set at the event
    bool repeat = false;
    std::optional<int32_t> matchKey = std::nullopt;
};

struct Harness {
    ZVHotkeyRouter router;
    std::vector<Sent> sent;
    std::vector<ZVHotkeyAction> actions;

    ZVHotkeyRouter::Send send() {
        return [this](int32_t key, bool down, int32_t modifiers) { sent.emplace_back(key, down, modifiers); };
    }
    void run(const std::vector<Step>& steps) {
        for (const auto& step : steps) {
            ZVHotkeyInput input{step.key, step.modifiers, step.down, step.modifiers * 100, step.matchKey};
            ZVHotkeyAction action = router.handleKey(input, step.repeat, send());
            if (action != ZVHotkeyAction::none) actions.push_back(action);
        }
    }
};

}  // namespace

TEST(HotkeyRouter, KeySequencesWithTheDefaultProfile) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Sent> sent;
        std::vector<ZVHotkeyAction> actions;
    };
    const Case cases[] = {
        {"Control, Option, Z fires the release and hides every key of it",
         {{kCtrl, true, 1}, {kAlt, true, 3}, {kZ, true, 3}, {kZ, true, 3, true}, {kZ, false, 3}, {kAlt, false, 1},
          {kCtrl, false, 0}},
         {},
         {ZVHotkeyAction::release}},
        {"Control then C: the held-back Control goes first",
         {{kCtrl, true, 1}, {kC, true, 1}, {kC, false, 1}, {kCtrl, false, 0}},
         {{kCtrl, true, 100}, {kC, true, 100}, {kC, false, 100}, {kCtrl, false, 0}},
         {}},
        {"Shift starts no hotkey and passes at once",
         {{kShift, true, 4}, {kShift, false, 0}},
         {{kShift, true, 400}, {kShift, false, 0}},
         {}},
        {"F12 with Shift held is not the disconnect key",
         {{kShift, true, 4}, {kF12, true, 4}, {kF12, false, 4}, {kShift, false, 0}},
         {{kShift, true, 400}, {kF12, true, 400}, {kF12, false, 400}, {kShift, false, 0}},
         {}},
        {"F11 fires once; its repeats and release are swallowed; the next press fires again",
         {{kF11, true, 0}, {kF11, true, 0, true}, {kF11, true, 0, true}, {kF11, false, 0}, {kF11, true, 0}},
         {},
         {ZVHotkeyAction::fullscreen, ZVHotkeyAction::fullscreen}},
        {"a release the router never saw pressed is dropped",
         {{kC, false, 0}, {kCtrl, false, 0}},
         {},
         {}},
        {"a key already sent is released when a hotkey fires, and its own release is swallowed",
         {{kC, true, 0}, {kF12, true, 0}, {kC, false, 0}, {kF12, false, 0}},
         {{kC, true, 0}, {kC, false, 0}},
         {ZVHotkeyAction::disconnect}},
        {"modifiers still held after a hotkey reach the host again before the next letter",
         {{kCtrl, true, 1}, {kAlt, true, 3}, {kZ, true, 3}, {kZ, false, 3}, {kC, true, 3}},
         {{kCtrl, true, 300}, {kAlt, true, 300}, {kC, true, 300}},
         {ZVHotkeyAction::release}},
        {"usages beyond 511 are dropped",
         {{600, true, 0}, {600, false, 0}},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        harness.run(c.steps);
        EXPECT_EQ(harness.sent, c.sent);
        EXPECT_EQ(harness.actions, c.actions);
    }
}

TEST(HotkeyRouter, MatchKeyAndCustomBindings) {
    // F13 matches by its label even though the key reaches the host as PrintScreen (70).
    Harness harness;
    harness.router.profile = ZVHotkeyProfile({"F13", "Ctrl+Shift+D", "F10"});
    harness.run({{70, true, 0, false, 104}, {70, false, 0}});
    EXPECT_EQ(harness.actions, std::vector<ZVHotkeyAction>{ZVHotkeyAction::disconnect});
    EXPECT_TRUE(harness.sent.empty());

    // Ctrl+Shift+D: Shift may start it once Control is held, so both are held back.
    harness.run({{kCtrl, true, 1}, {kShift, true, 5}, {7, true, 5}, {7, false, 5}, {kShift, false, 1}, {kCtrl, false, 0}});
    EXPECT_EQ(harness.actions.back(), ZVHotkeyAction::fullscreen);
    EXPECT_TRUE(harness.sent.empty());

    // The defaults no longer act: Control, Option, Z reaches the host.
    harness.run({{kCtrl, true, 1}, {kAlt, true, 3}, {kZ, true, 3}});
    EXPECT_EQ(harness.sent, (std::vector<Sent>{{kCtrl, true, 100}, {kAlt, true, 300}, {kZ, true, 300}}));
}

TEST(HotkeyRouter, FlushAndReleaseAcrossTheCapture) {
    Harness harness;
    harness.run({{kCtrl, true, 1}});
    EXPECT_TRUE(harness.sent.empty());
    // A click with Control held: the press reaches the host before the click.
    harness.router.flushPending(0xC0, harness.send());
    EXPECT_EQ(harness.sent, (std::vector<Sent>{{kCtrl, true, 100}}));

    // Everything sent is released in ascending order and stays hidden while held.
    harness.run({{kC, true, 1}});
    harness.sent.clear();
    harness.router.releaseSentKeys(harness.send());
    EXPECT_EQ(harness.sent, (std::vector<Sent>{{kC, false, 0}, {kCtrl, false, 0}}));
    harness.sent.clear();
    harness.run({{kC, false, 1}});
    EXPECT_TRUE(harness.sent.empty());
    // A modifier hidden while held comes back with the next flush, pressed.
    harness.router.flushPending(0xC0, harness.send());
    EXPECT_EQ(harness.sent, (std::vector<Sent>{{kCtrl, true, 0xC0}}));
}
