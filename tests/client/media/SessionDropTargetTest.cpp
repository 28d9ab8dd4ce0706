// Which view points of the session surface fall on the remote picture, in remote pixels, and
// what a drop there hands to the application.
#include <gtest/gtest.h>

#include "client/media/ZVMacSessionDropTarget.h"

namespace corvessa {
namespace {

TEST(SessionDropTarget, ViewPointsMapToRemotePixelsDownwardFromTheTop) {
    const platform::Rect viewport{0, 0, 640, 360};
    const ZVSize picture{1280, 720};
    struct Case {
        double px, py;
        platform::Rect viewport;
        ZVSize source;
        std::optional<std::pair<int32_t, int32_t>> expected;
    };
    const std::vector<Case> cases = {
        {639.9, 0.1, viewport, picture, std::make_pair(1279, 719)},
        {0, 359.9, viewport, picture, std::make_pair(0, 0)},
        {320, 180, viewport, picture, std::make_pair(640, 360)},
        {640, 100, viewport, picture, std::nullopt},
        {100, 360, viewport, picture, std::nullopt},
        {-0.1, 100, viewport, picture, std::nullopt},
        // A letterboxed picture: only the middle band of the view is picture.
        {10, 50, {0, 60, 640, 240}, {1280, 480}, std::nullopt},
        {10, 299.9, {0, 60, 640, 240}, {1280, 480}, std::make_pair(20, 0)},
        {10, 10, {0, 0, 1, 100}, picture, std::nullopt},
        {10, 10, viewport, {0.5, 720}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZVMacSessionDropTarget::sourcePoint(c.px, c.py, c.viewport, c.source), c.expected)
            << c.px << "," << c.py;
}

TEST(SessionDropTarget, OnlyLocalFilesOverThePictureAreHandedOver) {
    ZVMacSessionDropTarget target;
    target.viewport = {0, 0, 640, 360};
    target.sourceSize = {1280, 720};
    std::vector<std::tuple<std::vector<std::string>, int32_t, int32_t>> drops;
    EXPECT_FALSE(target.performDrop({"/tmp/a"}, 10, 10));  // nobody takes it yet
    target.onDrop = [&](const std::vector<std::string>& paths, int32_t x, int32_t y, ZVMacSessionDropTarget::Settled) {
        drops.emplace_back(paths, x, y);
        return true;
    };
    EXPECT_TRUE(target.canAcceptDrop({"/tmp/a"}, 10, 10));
    EXPECT_FALSE(target.canAcceptDrop({}, 10, 10));
    EXPECT_FALSE(target.canAcceptDrop({"/tmp/a"}, 700, 10));
    EXPECT_FALSE(target.performDrop({}, 10, 10));
    EXPECT_FALSE(target.performDrop({"/tmp/a"}, 700, 10));
    EXPECT_TRUE(target.performDrop({"/tmp/a", "/tmp/b"}, 10.5, 349.5));
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0], std::make_tuple(std::vector<std::string>{"/tmp/a", "/tmp/b"}, 21, 21));
}

}  // namespace
}  // namespace corvessa
