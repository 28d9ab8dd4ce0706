// The host's pointer reports: cursor kinds from names and pictures, the relative-mode decision
// and the kind-47 texts a guest receives tick by tick.
#include <gtest/gtest.h>

#include "host/input/ZVCursorShapeMonitor.h"
#include "host/input/ZVHostPointerReporter.h"

using namespace corvessa;

namespace {

// A 16 x 16 cursor: an opaque black block of the given columns on a transparent ground.
platform::CursorImage blockCursor(int firstColumn, int lastColumn, int hotX, int hotY, std::string name = "") {
    platform::CursorImage image;
    image.width = 16;
    image.height = 16;
    image.hotX = hotX;
    image.hotY = hotY;
    image.argb.assign(256, 0);
    for (int row = 0; row < 16; ++row) {
        for (int column = firstColumn; column <= lastColumn; ++column) image.argb[size_t(row) * 16 + column] = 0xFF000000;
    }
    image.name = std::move(name);
    return image;
}

ZVHostPointerReporter::Tick tick(uint64_t now, ZVCursorVisibility visibility = ZVCursorVisibility::visible,
                                 ZVCursorKind kind = ZVCursorKind::arrow) {
    ZVHostPointerReporter::Tick t;
    t.guestConnected = true;
    t.kind = kind;
    t.displayBounds = ZVRect{0, 0, 1000, 500};
    t.sample.nowMilliseconds = now;
    t.sample.visibility = visibility;
    t.sample.location = platform::ScreenPoint{250, 100};
    return t;
}

}  // namespace

TEST(CursorShapeMonitor, NamesFirstThenTheClosestPicture) {
    platform::MemoryCursorService service;
    service.setStandardCursor(platform::StandardCursor::arrow, blockCursor(0, 3, 0, 0));
    service.setStandardCursor(platform::StandardCursor::iBeam, blockCursor(7, 8, 8, 8));
    ZVCursorShapeMonitor monitor(service);
    ASSERT_EQ(monitor.signatures().size(), 2u);

    struct Case {
        const char* name;
        std::optional<platform::CursorImage> cursor;
        ZVCursorKind kind;
    };
    platform::CursorImage wide = blockCursor(7, 8, 8, 8);
    wide.width = 32;  // the same shape drawn twice as wide scales down to the same picture
    wide.hotX = 16;
    wide.argb.assign(32 * 16, 0);
    for (int row = 0; row < 16; ++row) {
        for (int column = 14; column <= 17; ++column) wide.argb[size_t(row) * 32 + column] = 0xFF000000;
    }
    const Case cases[] = {
        {"no cursor", std::nullopt, ZVCursorKind::arrow},
        {"the I-beam picture", blockCursor(7, 8, 8, 8), ZVCursorKind::ibeam},
        {"the I-beam at twice the width", wide, ZVCursorKind::ibeam},
        {"close to the I-beam", blockCursor(7, 9, 8, 8), ZVCursorKind::ibeam},
        {"a hot spot far from every reference", blockCursor(7, 8, 15, 15), ZVCursorKind::arrow},
        {"too different from every reference", blockCursor(0, 15, 8, 8), ZVCursorKind::arrow},
        {"a theme's name wins over the picture", blockCursor(7, 8, 8, 8, "hand2"), ZVCursorKind::hand},
        {"a diagonal resize by its name", blockCursor(0, 0, 0, 0, "nesw-resize"), ZVCursorKind::sizeNESW},
        {"an unknown name falls back to the picture", blockCursor(7, 8, 8, 8, "my-own"), ZVCursorKind::ibeam},
        {"a wait cursor has no reference", blockCursor(0, 0, 0, 0, "watch"), ZVCursorKind::arrow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(monitor.classify(c.cursor), c.kind);
    }
    // Transparent pixels give 0, opaque ones 128 (black) to 255 (white).
    platform::CursorImage white = blockCursor(0, 15, 0, 0);
    for (auto& pixel : white.argb) pixel = 0xFFFFFFFF;
    EXPECT_EQ(cursorSignature(white)->pixels[0], 255);
    EXPECT_EQ(cursorSignature(blockCursor(0, 0, 0, 0))->pixels[0], 128);
    EXPECT_EQ(cursorSignature(blockCursor(0, 0, 0, 0))->pixels[1], 0);
}

TEST(HostPointerReport, Texts) {
    EXPECT_EQ(hostPointerStatusText(0, false, std::nullopt, ZVCursorKind::arrow), "0|arrow");
    EXPECT_EQ(hostPointerStatusText(3, true, std::nullopt, ZVCursorKind::ibeam), "3|ibeam|mode=relative");
    EXPECT_EQ(hostPointerStatusText(4, false, ZVHostPointer::Position{10, 65535}, ZVCursorKind::sizeWE),
              "4|size-we|mode=absolute;x=10;y=65535");
}

TEST(HostPointerReport, TicksOfOneGuest) {
    ZVHostPointerReporter reporter;
    // The first report of a guest with a visible arrow: generation 0, no mode part.
    auto first = reporter.tick(tick(1000));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "0|arrow");
    EXPECT_FALSE(first->modeChanged);
    // Nothing changes: silence, then the same text again after a second.
    EXPECT_FALSE(reporter.tick(tick(1050)));
    EXPECT_FALSE(reporter.tick(tick(1950)));
    auto repeated = reporter.tick(tick(2000));
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->text, "0|arrow");
    // A new shape: a new generation at once.
    EXPECT_EQ(reporter.tick(tick(2050, ZVCursorVisibility::visible, ZVCursorKind::ibeam))->text, "1|ibeam");

    // The cursor hidden and the pointer pulled away from where the guest's motion put it.
    uint64_t now = 2060;
    auto hidden = [&](uint64_t at) {
        auto t = tick(at, ZVCursorVisibility::hidden, ZVCursorKind::ibeam);
        t.sample.motion = ZVInjectedMotion{platform::ScreenPoint{100, 100}, now};
        t.sample.location = platform::ScreenPoint{100, 140};
        return reporter.tick(t);
    };
    EXPECT_FALSE(hidden(now + 30));
    EXPECT_FALSE(hidden(now + 100));
    auto relative = hidden(now + 180);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->text, "2|ibeam|mode=relative");
    EXPECT_EQ(relative->modeChanged, true);

    // Shown again: absolute after 150 ms, with the position in frame units.
    EXPECT_FALSE(reporter.tick(tick(now + 300, ZVCursorVisibility::visible, ZVCursorKind::ibeam)));
    auto absolute = reporter.tick(tick(now + 460, ZVCursorVisibility::visible, ZVCursorKind::ibeam));
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->text, "3|ibeam|mode=absolute;x=16384;y=13107");
    EXPECT_EQ(absolute->modeChanged, false);
    // Later reports repeat the position.
    EXPECT_EQ(reporter.tick(tick(now + 1500, ZVCursorVisibility::visible, ZVCursorKind::ibeam))->text,
              "3|ibeam|mode=absolute;x=16384;y=13107");

    // The guest leaves; the next one starts absolute without a position, told at once.
    ZVHostPointerReporter::Tick gone;
    EXPECT_FALSE(reporter.tick(gone));
    EXPECT_EQ(reporter.tick(tick(now + 1600, ZVCursorVisibility::visible, ZVCursorKind::ibeam))->text, "4|ibeam");
}

TEST(HostPointerReport, UnknownVisibilityNeverTurnsRelative) {
    ZVHostPointerLock lock;
    for (uint64_t now = 1000; now < 2000; now += 50) {
        ZVPointerSample sample;
        sample.nowMilliseconds = now;
        sample.visibility = ZVCursorVisibility::unknown;
        sample.location = platform::ScreenPoint{0, 500};
        sample.motion = ZVInjectedMotion{platform::ScreenPoint{0, 0}, now - 20};
        EXPECT_FALSE(lock.update(sample));
    }
    EXPECT_FALSE(lock.relative);
}
