// Reading the host's pointer report and the cursor each shape shows as.
#include <gtest/gtest.h>

#include "client/media/ZVHostPointerStatus.h"

namespace corvessa {
namespace {

using Position = ZVHostPointer::Position;
using platform::SystemCursor;

TEST(HostPointerStatus, Parsing) {
    struct Case {
        const char* text;
        std::optional<ZVHostPointerStatus> expected;
    };
    auto status = [](uint32_t generation, ZVCursorKind cursor, bool relative = false,
                     std::optional<Position> position = std::nullopt) {
        return std::optional<ZVHostPointerStatus>(ZVHostPointerStatus{generation, cursor, {relative, position}});
    };
    const Case cases[] = {
        {"7|ibeam", status(7, ZVCursorKind::ibeam)},
        {"7|ibeam|", status(7, ZVCursorKind::ibeam)},
        {"7|ibeam|mode=relative;x=10;y=20", status(7, ZVCursorKind::ibeam, true, Position{10, 20})},
        {"7|ibeam|mode=relative", status(7, ZVCursorKind::ibeam, true)},
        {"7|ibeam|mode=absolute;x=10", status(7, ZVCursorKind::ibeam)},
        {"7|ibeam|mode=relative;", std::nullopt},
        {"4294967295|arrow", status(4294967295u, ZVCursorKind::arrow)},
        {"4294967296|arrow", std::nullopt},
        {"|arrow", std::nullopt},
        {"7|IBeam", std::nullopt},
        {"7", std::nullopt},
        {"7|", std::nullopt},
        {"7|size-nesw", status(7, ZVCursorKind::sizeNESW)},
        {"7|no-such-cursor", status(7, ZVCursorKind::arrow)},
        {"7|hand|x=65535;y=0", status(7, ZVCursorKind::hand, false, Position{65535, 0})},
        {"7|hand|x=65536;y=0", status(7, ZVCursorKind::hand)},
        {"7|hand|x=;y=0", status(7, ZVCursorKind::hand)},
        {"7|hand|x=1;y=2;x=3", status(7, ZVCursorKind::hand, false, Position{3, 2})},
        {"7|hand|mode", std::nullopt},
        {"7|hand|Mode=relative", std::nullopt},
        {"7|hand|mode=rel ative", std::nullopt},
        {"7|hand|a=1;b=2;c=3;d=4;e=5;f=6;g=7;h=8;i=9;j=10;k=11;l=12;m=13;n=14;o=15;p=16", status(7, ZVCursorKind::hand)},
        {"7|hand|a=1;b=2;c=3;d=4;e=5;f=6;g=7;h=8;i=9;j=10;k=11;l=12;m=13;n=14;o=15;p=16;q=17", std::nullopt},
        {"7|hand|mode=relative|extra", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseHostPointerStatus(c.text), c.expected);
    }
    // The value may be at most 24 characters, the whole mode piece at most 160.
    EXPECT_TRUE(parseHostPointerStatus("1|arrow|k=" + std::string(24, 'v')));
    EXPECT_FALSE(parseHostPointerStatus("1|arrow|k=" + std::string(25, 'v')));
    EXPECT_FALSE(parseHostPointerStatus("1|arrow|" + std::string(161, 'k')));
}

TEST(HostPointerStatus, CursorShownForEachKind) {
    const SystemCursor expected[12] = {
        SystemCursor::arrow,           SystemCursor::iBeam,           SystemCursor::pointingHand,
        SystemCursor::arrow,           SystemCursor::arrow,           SystemCursor::crosshair,
        SystemCursor::resizeLeftRight, SystemCursor::resizeUpDown,    SystemCursor::arrow,
        SystemCursor::arrow,           SystemCursor::arrow,           SystemCursor::operationNotAllowed,
    };
    for (int kind = 0; kind < 12; ++kind) {
        SCOPED_TRACE(cursorKindName(ZVCursorKind(kind)));
        EXPECT_EQ(cursorForKind(kind), expected[kind]);
        EXPECT_EQ(cursorKindFromName(cursorKindName(ZVCursorKind(kind))), ZVCursorKind(kind));
    }
}

}  // namespace
}  // namespace corvessa
