#include "platform/ViewModel.h"

#include <gtest/gtest.h>

namespace corvessa::platform {
namespace {

TEST(ViewModelTest, WindowClosesOnlyWhenItsDelegateAgrees) {
    Window window(Rect{100, 50, 800, 600});
    EXPECT_FALSE(window.isVisible());
    window.makeKeyAndOrderFront();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isKey());
    EXPECT_TRUE(window.setTitle("Corvessa"));
    EXPECT_FALSE(window.setTitle("Corvessa"));
    int asked = 0;
    window.setShouldClose([&] {
        ++asked;
        return false;
    });
    EXPECT_FALSE(window.performClose());
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(window.isVisible());
    window.setShouldClose(nullptr);
    EXPECT_TRUE(window.performClose());
    EXPECT_TRUE(window.isClosed());
    EXPECT_FALSE(window.isVisible());
    window.makeKeyAndOrderFront();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.frame().maxY(), 650);
}

}  // namespace
}  // namespace corvessa::platform
