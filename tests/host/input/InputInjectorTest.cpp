// The injector from input records to the events the host posts, over the in-memory desktop.
#include <gtest/gtest.h>

#include "common/LittleEndian.h"
#include "host/input/ZVInputInjector.h"
#include "support/FakeClock.h"

using namespace corvessa;
using platform::InputEventType;
using platform::PostedEvent;

namespace {

constexpr uint64_t kMs = 1'000'000;

ZVBytes record(uint32_t kind, int32_t a, int32_t b, uint8_t flag, bool buttonFlagAt8 = false) {
    ZVBytes bytes(16, 0);
    storeLE32(bytes.data(), kind);
    storeLE32(bytes.data() + 4, uint32_t(a));
    storeLE32(bytes.data() + 8, uint32_t(b));
    bytes[12] = flag;
    if (buttonFlagAt8) {
        bytes[8] = flag;
        bytes[12] = 0;
    }
    return bytes;
}

ZVBytes key(int32_t usage, bool down) { return record(1, usage, 0, down ? 1 : 0); }
ZVBytes button(int32_t number, bool down) { return record(2, number, 0, down ? 1 : 0, true); }
ZVBytes pointer(int32_t x, int32_t y, bool relative = false) { return record(4, x, y, relative ? 1 : 0); }

struct Desktop {
    std::shared_ptr<platform::MemoryEventPoster> poster = std::make_shared<platform::MemoryEventPoster>();
    corvessa::testing::FakeClock clock{1000 * kMs};
    bool trusted = true;
    bool capsLock = false;
    std::optional<uint64_t> hostFlags;
    std::unique_ptr<ZVInputInjector> injector;

    Desktop() {
        ZVInputInjector::Environment environment;
        environment.poster = poster;
        environment.isTrusted = [this] { return trusted; };
        environment.hostCapsLock = [this] { return capsLock; };
        environment.hostModifierFlags = [this] { return hostFlags; };
        environment.uptimeNanoseconds = clock.fn();
        // Two displays side by side; the second is where the guest's pointer goes.
        environment.displayBounds = [](uint32_t id) -> std::optional<ZVRect> {
            if (id == 1) return ZVRect{0, 0, 1920, 1080};
            if (id == 2) return ZVRect{1920, 0, 1280, 720};
            return std::nullopt;
        };
        environment.mainDisplayID = 2;
        injector = std::make_unique<ZVInputInjector>(std::move(environment));
    }
    bool inject(const ZVBytes& bytes, const std::optional<ZVInputFrameGeometry>& geometry = std::nullopt) {
        return injector->inject(ZVByteView(bytes.data(), bytes.size()), geometry);
    }
    std::vector<PostedEvent> posted() { return poster->takePosted(); }
};

}  // namespace

TEST(InputInjector, KeysCarryTheModifiersTheGuestHolds) {
    Desktop desktop;
    ASSERT_TRUE(desktop.inject(key(0xE1, true)));
    ASSERT_TRUE(desktop.inject(key(0x04, true)));
    ASSERT_TRUE(desktop.inject(key(0x04, false)));
    ASSERT_TRUE(desktop.inject(key(0xE1, false)));
    auto events = desktop.posted();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].type, InputEventType::keyDown);
    EXPECT_EQ(events[0].keyCode, 56);
    for (int i : {1, 2}) {
        EXPECT_EQ(events[i].keyCode, 0);
        EXPECT_EQ(events[i].flags & 0x20002, 0x20002u);
        EXPECT_EQ(events[i].userData, platform::EventPoster::kHostEventMark);
    }
    EXPECT_EQ(events[3].type, InputEventType::keyUp);
    EXPECT_EQ(events[3].flags & 0x20006, 0u);

    // Arrow keys carry the function and keypad flags; caps lock at the host marks every key.
    desktop.capsLock = true;
    desktop.inject(key(0x50, true));
    EXPECT_EQ(desktop.posted().front().flags, 0xA00000u | 0x10000u);
}

TEST(InputInjector, CapsLockKeyTakesTheSessionsOwnLockFlag) {
    Desktop desktop;
    desktop.inject(key(0x39, true));
    EXPECT_EQ(desktop.posted().front().flags & 0x10000, 0u);
    desktop.poster->setCurrentFlags(0x10000);
    desktop.inject(key(0x39, true));
    EXPECT_EQ(desktop.posted().front().flags & 0x10000, 0x10000u);
}

TEST(InputInjector, ClickCounts) {
    Desktop desktop;
    desktop.poster->setPointerLocation(platform::ScreenPoint{500, 500});
    auto click = [&](uint64_t afterMs, double x = 500) {
        desktop.clock.advance(afterMs * kMs);
        desktop.poster->setPointerLocation(platform::ScreenPoint{x, 500});
        desktop.inject(button(1, true));
        desktop.inject(button(1, false));
        auto events = desktop.posted();
        EXPECT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].clickState, events[1].clickState);
        return events[0].clickState;
    };
    EXPECT_EQ(click(0), 1);
    EXPECT_EQ(click(200, 503), 2);  // within the interval and 4 points
    EXPECT_EQ(click(600), 1);       // too late
    EXPECT_EQ(click(100, 510), 1);  // too far
    // A motion more than 4 points away between two clicks starts a new count.
    click(100);
    desktop.inject(pointer(0, 0));
    desktop.posted();
    EXPECT_EQ(click(100), 1);
}

TEST(InputInjector, PointerPositions) {
    struct Case {
        const char* name;
        ZVBytes record;
        std::optional<ZVInputFrameGeometry> geometry;
        std::optional<platform::ScreenPoint> point;  // none: nothing posted
    };
    // A 1280 x 720 frame whose picture fills its left half and shows the second display.
    auto geometry = ZVInputFrameGeometry::make(1280, 720, ZVRect{0, 0, 640, 720}, ZVRect{1920, 0, 1280, 720});
    ASSERT_TRUE(geometry);
    const Case cases[] = {
        {"bottom-right corner of the display", pointer(65535, 65535), std::nullopt, platform::ScreenPoint{3200, 720}},
        {"clamped to the left and bottom edges", pointer(-5, 70000), std::nullopt, platform::ScreenPoint{1920, 720}},
        {"through the frame's geometry", pointer(16384, 0), geometry, platform::ScreenPoint{1920 + 1280 * (16384.0 / 65535 * 1280 / 640), 0}},
        {"beyond the picture in the frame", pointer(65535, 65535), geometry, platform::ScreenPoint{3200, 720}},
        {"relative, clamped to the display", pointer(-5000, 20, true), std::nullopt, platform::ScreenPoint{1920, 120}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        desktop.poster->setPointerLocation(platform::ScreenPoint{2000, 100});
        EXPECT_EQ(desktop.inject(c.record, c.geometry), c.point.has_value());
        auto events = desktop.posted();
        if (!c.point) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, InputEventType::mouseMoved);
        EXPECT_NEAR(events[0].location.x, c.point->x, 0.01);
        EXPECT_NEAR(events[0].location.y, c.point->y, 0.01);
        auto motion = desktop.injector->lastMotion();
        ASSERT_TRUE(motion);
        EXPECT_EQ(motion->point, events[0].location);
    }
}

TEST(InputInjector, DragsScrollsAndRefusals) {
    Desktop desktop;
    desktop.inject(button(1, true));
    desktop.inject(pointer(100, 200, true));
    desktop.inject(button(3, true));
    desktop.inject(pointer(1, 1, true));
    desktop.inject(button(1, false));
    desktop.inject(pointer(1, 1, true));
    desktop.inject(record(3, -2, 3, 0));
    auto events = desktop.posted();
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[1].type, InputEventType::leftMouseDragged);
    EXPECT_EQ(events[1].clickState, 1);
    EXPECT_EQ(events[1].deltaX, 100);
    EXPECT_EQ(events[1].deltaY, 200);
    EXPECT_EQ(events[3].type, InputEventType::leftMouseDragged);  // left wins over right
    EXPECT_EQ(events[5].type, InputEventType::rightMouseDragged);
    EXPECT_EQ(events[5].buttonNumber, 1);
    EXPECT_EQ(events[6].type, InputEventType::scrollWheel);
    EXPECT_EQ(events[6].wheelVertical, 3);
    EXPECT_EQ(events[6].wheelHorizontal, -2);

    // What cannot be injected is dropped and counted; a scroll of nothing is just not posted.
    const ZVBytes refused[] = {record(9, 0, 0, 0), key(0x66, true), key(-1, true), button(6, true), button(0, true)};
    for (const auto& bytes : refused) EXPECT_FALSE(desktop.inject(bytes));
    EXPECT_EQ(desktop.injector->droppedRecords(), 5u);
    EXPECT_FALSE(desktop.inject(record(3, 0, 0, 0)));
    EXPECT_FALSE(desktop.inject(ZVBytes(15, 0)));
    desktop.trusted = false;
    EXPECT_FALSE(desktop.inject(key(0x04, true)));
    EXPECT_TRUE(desktop.posted().empty());
}

TEST(InputInjector, ReleaseAllLetsGoOfEverythingHeld) {
    struct Case {
        const char* name;
        std::optional<uint64_t> hostFlags;
        bool flagsEvent;
        uint64_t finalFlags;
    };
    const Case cases[] = {
        {"host state unknown", std::nullopt, true, 0x40001},
        {"host state known and different", 0x10000, true, 0x10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        desktop.hostFlags = c.hostFlags;
        desktop.inject(key(0x04, true));
        desktop.inject(key(0xE0, true));
        desktop.inject(button(3, true));
        desktop.inject(button(1, true));
        desktop.posted();
        {
            std::lock_guard<std::mutex> guard(desktop.injector->lock());
            desktop.injector->releaseAllLocked();
        }
        auto events = desktop.posted();
        ASSERT_EQ(events.size(), c.flagsEvent ? 5u : 4u);
        // Buttons first, then keys in ascending usage order, each with the modifiers still held.
        EXPECT_EQ(events[0].type, InputEventType::leftMouseUp);
        EXPECT_EQ(events[0].flags & 0x40001, 0x40001u);
        EXPECT_EQ(events[1].type, InputEventType::rightMouseUp);
        EXPECT_EQ(events[2].type, InputEventType::keyUp);
        EXPECT_EQ(events[2].keyCode, 0);
        EXPECT_EQ(events[2].flags & 0x40001, 0x40001u);
        EXPECT_EQ(events[3].keyCode, 59);
        EXPECT_EQ(events[3].flags & 0x40001, 0u);
        if (c.flagsEvent) {
            EXPECT_EQ(events[4].type, InputEventType::flagsChanged);
            EXPECT_EQ(events[4].flags, c.finalFlags);
        }
        // Nothing is held any more.
        std::lock_guard<std::mutex> guard(desktop.injector->lock());
        desktop.injector->releaseAllLocked();
        EXPECT_TRUE(desktop.posted().empty());
    }

    // The host's own state equal to the last flags: no flags event.
    Desktop desktop;
    desktop.hostFlags = 0;
    desktop.inject(key(0x04, true));
    desktop.posted();
    std::lock_guard<std::mutex> guard(desktop.injector->lock());
    desktop.injector->releaseAllLocked();
    auto events = desktop.posted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, InputEventType::keyUp);
}
