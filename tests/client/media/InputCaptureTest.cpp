// The input capture from window events to the 16-byte records the host receives.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "client/media/ZVInputCapture.h"
#include "common/LittleEndian.h"

using namespace corvessa;
using platform::InputEvent;
using platform::InputEventType;
namespace Flag = platform::ModifierFlag;

namespace {

using Record = std::tuple<uint32_t, int32_t, int32_t, uint8_t>;  // kind, a, b, flag

struct Capture {
    std::shared_ptr<ZVInputCapture> capture;
    std::vector<ZVInputRecord> raw;
    int released = 0;
    std::vector<ZVHotkeyAction> hotkeys;

    explicit Capture(bool localHotkeys = true) {
        capture = std::make_shared<ZVInputCapture>([this](const ZVInputRecord& record) { raw.push_back(record); });
        capture->onCaptureReleaseShortcut = [this] { ++released; };
        capture->onLocalHotkey = [this](ZVHotkeyAction action) { hotkeys.push_back(action); };
        capture->setLocalHotkeysEnabled(localHotkeys);
        // A 1000 x 500 picture whose bottom-left corner is at (100, 50) of the window.
        capture->setVideoViewport(platform::Rect{100, 50, 1000, 500});
    }
    bool handle(const InputEvent& event) { return capture->handleEvent(event); }
    std::vector<Record> records() {
        std::vector<Record> decoded;
        for (const auto& r : raw) {
            decoded.emplace_back(loadLE32(r.data()), int32_t(loadLE32(r.data() + 4)), int32_t(loadLE32(r.data() + 8)), r[12]);
        }
        raw.clear();
        return decoded;
    }
};

InputEvent key(bool down, uint16_t code, uint64_t flags = 0, bool repeat = false, const char* characters = nullptr) {
    InputEvent event;
    event.type = down ? InputEventType::keyDown : InputEventType::keyUp;
    event.keyCode = code;
    event.modifierFlags = flags;
    event.isRepeat = repeat;
    if (characters) event.charactersIgnoringModifiers = characters;
    return event;
}

InputEvent flags(uint16_t code, uint64_t modifierFlags) {
    InputEvent event;
    event.type = InputEventType::flagsChanged;
    event.keyCode = code;
    event.modifierFlags = modifierFlags;
    return event;
}

InputEvent mouse(InputEventType type, double x, double y, int64_t button = 0) {
    InputEvent event;
    event.type = type;
    event.locationInWindow = {x, y};
    event.buttonNumber = button;
    return event;
}

InputEvent scroll(double dx, double dy, bool precise) {
    InputEvent event;
    event.type = InputEventType::scrollWheel;
    event.scrollingDeltaX = dx;
    event.scrollingDeltaY = dy;
    event.hasPreciseScrollingDeltas = precise;
    return event;
}

}  // namespace

TEST(InputCapture, RecordBytes) {
    // A left press: the pressed flag sits in byte 8, byte 12 stays 0.
    EXPECT_EQ(makeInputRecord(2, 1, 0, 1, 8), (ZVInputRecord{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(makeInputRecord(2, 1, 0, 0, 8), (ZVInputRecord{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(makeInputRecord(3, -1, 2, 0), (ZVInputRecord{3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(inputModifierState(Flag::shift | Flag::leftShift | Flag::command | Flag::numericPad), 0x1C03);
    EXPECT_EQ(inputModifierState(Flag::control | Flag::option | Flag::capsLock), 0x23C0);
    EXPECT_EQ(hotkeyModifierSet(Flag::control | Flag::shift | Flag::command), 13);
}

TEST(InputCapture, PointerPositionsAcrossThePicture) {
    struct Case {
        const char* name;
        double x, y;
        bool clamps;
        bool consumed;
        std::vector<Record> records;
    };
    const Case cases[] = {
        {"top-left corner", 100, 550, false, true, {{4, 0, 0, 0}}},
        {"bottom-right corner", 1100, 50, false, true, {{4, 65535, 65535, 0}}},
        {"centre", 600, 300, false, true, {{4, 32768, 32768, 0}}},
        {"left of and above, clamped", 20, 700, true, true, {{4, 0, 0, 0}}},
        {"right of and below, clamped", 1500, 0, true, true, {{4, 65535, 65535, 0}}},
        {"outside without clamping", 20, 700, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        capture.capture->setClampsToViewport(c.clamps);
        EXPECT_EQ(capture.handle(mouse(InputEventType::mouseMoved, c.x, c.y)), c.consumed);
        EXPECT_EQ(capture.records(), c.records);
    }
}

TEST(InputCapture, ButtonsFollowThePointerAndLetGoOutsideThePicture) {
    Capture capture;
    EXPECT_TRUE(capture.handle(mouse(InputEventType::leftMouseDown, 600, 300)));
    EXPECT_TRUE(capture.handle(mouse(InputEventType::rightMouseDown, 600, 300, 1)));
    EXPECT_EQ(capture.records(), (std::vector<Record>{{4, 32768, 32768, 0}, {2, 1, 1, 0}, {4, 32768, 32768, 0}, {2, 3, 1, 0}}));
    // A drag leaving the picture releases the held buttons and is not consumed.
    EXPECT_FALSE(capture.handle(mouse(InputEventType::leftMouseDragged, 50, 300)));
    EXPECT_EQ(capture.records(), (std::vector<Record>{{2, 1, 0, 0}, {2, 3, 0, 0}}));
    // Outside: a press is left alone, and a release of a button no longer held too.
    EXPECT_FALSE(capture.handle(mouse(InputEventType::otherMouseDown, 50, 300, 2)));
    EXPECT_FALSE(capture.handle(mouse(InputEventType::leftMouseUp, 50, 300)));
    EXPECT_TRUE(capture.records().empty());
    // Buttons beyond the fifth are not handled.
    EXPECT_FALSE(capture.handle(mouse(InputEventType::otherMouseDown, 600, 300, 5)));

    // A release outside the picture of a button still held goes out without a position.
    EXPECT_TRUE(capture.handle(mouse(InputEventType::otherMouseDown, 600, 300, 3)));
    capture.records();
    EXPECT_TRUE(capture.handle(mouse(InputEventType::otherMouseUp, 50, 300, 3)));
    EXPECT_EQ(capture.records(), (std::vector<Record>{{2, 4, 0, 0}}));

    // A degenerate picture takes no presses.
    capture.capture->setVideoViewport(platform::Rect{0, 0, 1, 300});
    EXPECT_FALSE(capture.handle(mouse(InputEventType::leftMouseDown, 0, 0)));
}

TEST(InputCapture, RelativeMotion) {
    Capture capture;
    capture.capture->setRelativeMouse(true);
    InputEvent motion = mouse(InputEventType::mouseMoved, 0, 0);
    motion.deltaX = 2.5;
    motion.deltaY = -0.5;
    EXPECT_TRUE(capture.handle(motion));
    motion.mouseDeltaX = 7;
    motion.mouseDeltaY = int64_t(1) << 40;  // the device's own deltas win, clamped to 32 bits
    EXPECT_TRUE(capture.handle(motion));
    InputEvent still = mouse(InputEventType::mouseMoved, 0, 0);
    EXPECT_TRUE(capture.handle(still));  // nothing moved: consumed, nothing sent
    // Buttons in relative mode carry no position.
    EXPECT_TRUE(capture.handle(mouse(InputEventType::leftMouseDown, -500, -500)));
    EXPECT_EQ(capture.records(),
              (std::vector<Record>{{4, 3, -1, 1}, {4, 7, 2147483647, 1}, {2, 1, 1, 0}}));
}

TEST(InputCapture, Scrolling) {
    Capture capture;
    // Whole lines round half away from zero; horizontal steps are the negated delta.
    EXPECT_TRUE(capture.handle(scroll(0.5, 0.5, false)));
    EXPECT_TRUE(capture.handle(scroll(0, -0.5, false)));
    EXPECT_TRUE(capture.handle(scroll(0.2, 0.2, false)));  // rounds to nothing: consumed, not sent
    EXPECT_EQ(capture.records(), (std::vector<Record>{{3, -1, 1, 0}, {3, 0, -1, 0}}));

    // Precise scrolling of half a point per event: one step every 16 events.
    for (int event = 0; event < 48; ++event) EXPECT_TRUE(capture.handle(scroll(0, 0.5, true)));
    EXPECT_EQ(capture.records(), (std::vector<Record>{{3, 0, 1, 0}, {3, 0, 1, 0}, {3, 0, 1, 0}}));
    // The remainder never reaches a step, and a release forgets it.
    for (int event = 0; event < 15; ++event) capture.handle(scroll(0, 0.5, true));
    capture.capture->releaseAllInput();
    capture.handle(scroll(0, 0.5, true));
    EXPECT_TRUE(capture.records().empty());
}

TEST(InputCapture, KeysWithoutLocalHotkeys) {
    Capture capture(false);
    capture.capture->setCaptureReleaseShortcutEnabled(true);
    const uint64_t controlOption = Flag::control | Flag::leftControl | Flag::option | Flag::leftOption;
    // Control+Option+Z: the modifiers reach the host, Z never does (press, repeat or release).
    capture.handle(flags(59, Flag::control | Flag::leftControl));
    capture.handle(flags(58, controlOption));
    EXPECT_TRUE(capture.handle(key(true, 6, controlOption, false, "z")));
    EXPECT_EQ(capture.released, 1);
    EXPECT_TRUE(capture.handle(key(true, 6, controlOption, true, "z")));
    EXPECT_TRUE(capture.handle(key(false, 6, controlOption, false, "z")));
    // The release let go of the modifiers at the host.
    EXPECT_EQ(capture.records(),
              (std::vector<Record>{{1, 224, 0xC0, 1}, {1, 226, 0x3C0, 1}, {1, 224, 0, 0}, {1, 226, 0, 0}}));

    // With Shift too it is an ordinary key; auto-repeats are further presses.
    const uint64_t withShift = controlOption | Flag::shift;
    EXPECT_TRUE(capture.handle(key(true, 6, withShift, false, "z")));
    EXPECT_TRUE(capture.handle(key(true, 6, withShift, true, "z")));
    EXPECT_TRUE(capture.handle(key(false, 6, withShift, false, "z")));
    EXPECT_EQ(capture.records(), (std::vector<Record>{{1, 29, 0x3C3, 1}, {1, 29, 0x3C3, 1}, {1, 29, 0x3C3, 0}}));
    EXPECT_EQ(capture.released, 1);

    // A key without a usage is not consumed.
    EXPECT_FALSE(capture.handle(key(true, 255)));
}

TEST(InputCapture, ModifierSides) {
    for (bool localHotkeys : {false, true}) {
        SCOPED_TRACE(localHotkeys);
        Capture capture(localHotkeys);
        // Left shift, right shift, then the left one up: only the left usage is released.
        capture.handle(flags(56, Flag::shift | Flag::leftShift));
        capture.handle(flags(60, Flag::shift | Flag::leftShift | Flag::rightShift));
        capture.handle(flags(56, Flag::shift | Flag::rightShift));
        EXPECT_EQ(capture.records(), (std::vector<Record>{{1, 225, 3, 1}, {1, 229, 3, 1}, {1, 225, 3, 0}}));
        EXPECT_EQ(capture.capture->pressedKeys(), std::set<uint32_t>{229});
        // Caps lock is a state: on sends its press, off its release.
        capture.handle(flags(57, Flag::capsLock));
        capture.handle(flags(57, 0));
        EXPECT_EQ(capture.records(), (std::vector<Record>{{1, 57, 0x2000, 1}, {1, 57, 0, 0}}));
        // Without a side, the general flags decide (command has none here).
        EXPECT_TRUE(capture.handle(flags(63, Flag::command)));
        EXPECT_FALSE(capture.handle(flags(63, Flag::command)));
        EXPECT_TRUE(capture.handle(flags(63, 0)));
        EXPECT_EQ(capture.records(), (std::vector<Record>{{1, 227, 0xC00, 1}, {1, 227, 0, 0}}));
    }
}

TEST(InputCapture, HotkeysThroughTheCapture) {
    Capture capture;
    // Control held back, then flushed ahead of the click made with it.
    capture.handle(flags(59, Flag::control | Flag::leftControl));
    EXPECT_TRUE(capture.records().empty());
    InputEvent click = mouse(InputEventType::leftMouseDown, 600, 300);
    click.modifierFlags = Flag::control | Flag::leftControl;
    capture.handle(click);
    EXPECT_EQ(capture.records(), (std::vector<Record>{{1, 224, 0xC0, 1}, {4, 32768, 32768, 0}, {2, 1, 1, 0}}));

    // F12 disconnects without reaching the host; Control+Option+Z releases and says so.
    capture.handle(flags(59, 0));
    capture.handle(mouse(InputEventType::leftMouseUp, 600, 300));
    capture.records();
    EXPECT_TRUE(capture.handle(key(true, 111, Flag::function)));
    EXPECT_TRUE(capture.handle(key(false, 111, Flag::function)));
    EXPECT_EQ(capture.hotkeys, std::vector<ZVHotkeyAction>{ZVHotkeyAction::disconnect});
    const uint64_t controlOption = Flag::control | Flag::leftControl | Flag::option | Flag::leftOption;
    capture.handle(flags(59, Flag::control | Flag::leftControl));
    capture.handle(flags(58, controlOption));
    capture.handle(key(true, 6, controlOption));
    EXPECT_EQ(capture.released, 1);
    EXPECT_TRUE(capture.records().empty());

    // The Mac F13 key travels as PrintScreen but matches a binding of F13.
    capture.capture->installProfile(ZVHotkeyProfile({"F13"}));
    capture.handle(key(true, 105, Flag::function));
    EXPECT_EQ(capture.hotkeys.back(), ZVHotkeyAction::disconnect);
    capture.capture->installProfile(ZVHotkeyProfile({"F10"}));
    capture.handle(key(true, 105, Flag::function));
    EXPECT_EQ(capture.records(), (std::vector<Record>{{1, 70, 0, 1}}));
}

TEST(InputCapture, ReleaseAllInput) {
    Capture capture;
    capture.handle(key(true, 0));  // A
    capture.handle(flags(56, Flag::shift | Flag::leftShift));
    capture.handle(mouse(InputEventType::otherMouseDown, 600, 300, 2));
    capture.records();
    capture.capture->releaseAllInput();
    auto released = capture.records();
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<Record>{{1, 4, 0, 0}, {1, 225, 0, 0}, {2, 2, 0, 0}}));
    // Nothing is held any more: a second release sends nothing, and the keys' own releases
    // never reach the host.
    capture.capture->releaseAllInput();
    capture.handle(key(false, 0));
    capture.handle(flags(56, 0));
    EXPECT_TRUE(capture.records().empty());

    // A new profile first lets go of what the host holds.
    capture.handle(key(true, 1));
    capture.records();
    capture.capture->installProfile(ZVHotkeyProfile({"F10"}));
    EXPECT_EQ(capture.records(), (std::vector<Record>{{1, 22, 0, 0}}));
}
