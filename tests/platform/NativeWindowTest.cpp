// The model's window shown on a private Xvfb through SDL: it appears and takes its title and
// place from the model, draws the view tree with y measured upwards, hands the close button to
// the model and shows the cursor it is given.
#include "platform/NativeWindow.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <mutex>

#include <SDL2/SDL.h>

#include "platform/Canvas.h"
#include "platform/Controls.h"
#include "support/Eventually.h"
#include "support/ScreenCapture.h"
#include "support/XvfbServer.h"

namespace corvessa::platform {
namespace {

using namespace std::chrono_literals;

// Bottom-left quarter red; the picture's top half white, its bottom half black.
class TestView : public View {
public:
    using View::View;
    void draw(Canvas& canvas) override {
        canvas.fillRect(Rect{0, 0, bounds().width / 2, bounds().height / 2}, Color{1, 0, 0, 1});
        drew = canvas.drawImage(picture, Rect{bounds().width / 2, 0, bounds().width / 2, bounds().height});
    }
    std::shared_ptr<const VideoImage> picture;
    bool drew = false;
};

std::shared_ptr<VideoImage> halfWhitePicture() {
    auto picture = VideoImage::allocate(PixelFormat::i420, 64, 64);
    for (int y = 0; y < 32; ++y) std::fill_n(picture->mutablePlane(0) + y * picture->pitch(0), 64, 235);
    for (int y = 32; y < 64; ++y) std::fill_n(picture->mutablePlane(0) + y * picture->pitch(0), 64, 16);
    return picture;
}

// A window's screenshot is taken every 20 ms at the most.
template <typename Condition>
bool eventually(Condition condition) {
    return corvessa::testing::eventually(condition, 20s, 20ms);
}

class NativeWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb = testing::XvfbServer::start();
        if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
        ::setenv("DISPLAY", xvfb->display().c_str(), 1);
        // SDL's software renderer: no GL driver in the test process.
        ::setenv("SDL_RENDER_DRIVER", "software", 1);
        ::setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
        bool opened = false;
        queue->sync([&] { opened = openNativeDisplay(); });
        ASSERT_TRUE(opened);
        model = std::make_shared<Window>(Rect{100, 80, 400, 300});
        model->setTitle("Native window test");
        view = std::make_shared<TestView>(Rect{0, 0, 400, 300});
        view->picture = halfWhitePicture();
        model->setContentView(view);
        queue->sync([&] { native = NativeWindow::create(model, queue); });
        ASSERT_TRUE(native);
    }
    void TearDown() override {
        if (native) queue->sync([&] { native->close(); });
        queue->sync([] { closeNativeDisplay(); });
        queue->shutdown();
    }
    std::optional<testing::RgbImage> shot(const std::string& title) { return testing::captureWindow(xvfb->display(), title); }

    std::unique_ptr<testing::XvfbServer> xvfb;
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("test-sdl");
    std::shared_ptr<Window> model;
    std::shared_ptr<TestView> view;
    std::shared_ptr<NativeWindow> native;
};

TEST_F(NativeWindowTest, FollowsTheModelAndDrawsWithYUpwards) {
    // The display's size is the main screen; hidden until the model is on screen.
    auto screen = mainScreen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->visibleFrame, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(model->backing(), native);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(shot("Native window test"));

    model->makeKeyAndOrderFront();
    std::optional<testing::RgbImage> image;
    ASSERT_TRUE(eventually([&] {
        image = shot("Native window test");
        return image && image->at(50, 250)[0] > 200;
    }));
    EXPECT_TRUE(view->drew);
    // 80 points from the bottom of a 1080-row screen: the top edge is 700 rows down.
    EXPECT_EQ(testing::windowPosition(xvfb->display(), "Native window test"), std::make_pair(100, 700));
    const uint8_t* bottomLeft = image->at(50, 250);
    const uint8_t* topLeft = image->at(50, 50);
    EXPECT_GT(bottomLeft[0], 200);
    EXPECT_LT(bottomLeft[1], 50);
    EXPECT_LT(topLeft[0], 50);
    EXPECT_GT(image->at(300, 20)[1], 200) << "the picture's first rows are at the top";
    EXPECT_LT(image->at(300, 280)[1], 50);

    // Title and size changes of the model reach the window; its content view is laid out again.
    model->setTitle("Renamed");
    model->setFrame(Rect{100, 80, 600, 300});
    ASSERT_TRUE(eventually([&] {
        auto renamed = shot("Renamed");
        return renamed && renamed->width == 600;
    }));
    EXPECT_EQ(view->frame(), (Rect{0, 0, 600, 300}));
}

// A picture that fills its view: four quadrants, red and green above, blue and white below.
class PictureView : public View {
public:
    using View::View;
    void draw(Canvas& canvas) override { drew = canvas.drawImage(picture, bounds()); }
    std::shared_ptr<const VideoImage> picture;
    std::atomic<bool> drew{false};
};

std::shared_ptr<VideoImage> quadrantPicture(int width, int height) {
    // BT.601 video-range values of red, green, blue and white.
    const uint8_t colours[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
    auto picture = VideoImage::allocate(PixelFormat::i420, width, height, ColorMatrix::bt601);
    for (int plane = 0; plane < 3; ++plane) {
        int rows = plane ? height / 2 : height, columns = plane ? width / 2 : width;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < columns; ++x) {
                int quadrant = (y >= rows / 2 ? 2 : 0) + (x >= columns / 2 ? 1 : 0);
                picture->mutablePlane(plane)[y * picture->pitch(plane) + x] = colours[quadrant][plane];
            }
        }
    }
    return picture;
}

// With the software renderer the picture is scaled and converted on the CPU, straight into the
// window: at any window size, odd ones included, it fills the window with its colours in place.
TEST_F(NativeWindowTest, SoftwareRendererShowsThePictureAtTheWindowsSize) {
    EXPECT_EQ(native->rendererName(), "software");
    struct Case {
        int width, height;
    };
    auto picture = quadrantPicture(1280, 720);
    model->makeKeyAndOrderFront();
    for (const auto& c : {Case{1690, 950}, Case{853, 479}, Case{1280, 720}, Case{1691, 951}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto pictureView = std::make_shared<PictureView>(Rect{0, 0, double(c.width), double(c.height)});
        pictureView->picture = picture;
        const std::string title = "Picture " + std::to_string(c.width);
        queue->sync([&] {
            model->setTitle(title);
            model->setFrame(Rect{0, 0, double(c.width), double(c.height)});
            model->setContentView(pictureView);
        });
        auto near = [](const uint8_t* pixel, int red, int green, int blue) {
            return std::abs(pixel[0] - red) < 24 && std::abs(pixel[1] - green) < 24 && std::abs(pixel[2] - blue) < 24;
        };
        const int left = c.width / 4, right = c.width * 3 / 4, top = c.height / 4, bottom = c.height * 3 / 4;
        // Each quadrant in place, and the picture reaching every edge of the window. Until the
        // window has its new size and the picture is drawn at it, the display may show the last one.
        auto shows = [&](const testing::RgbImage& image) {
            return image.width == c.width && image.height == c.height && near(image.at(left, top), 255, 0, 0) &&
                   near(image.at(right, top), 0, 255, 0) && near(image.at(left, bottom), 0, 0, 255) &&
                   near(image.at(right, bottom), 255, 255, 255) && near(image.at(2, 2), 255, 0, 0) &&
                   near(image.at(c.width - 3, 2), 0, 255, 0) && near(image.at(2, c.height - 3), 0, 0, 255) &&
                   near(image.at(c.width - 3, c.height - 3), 255, 255, 255);
        };
        EXPECT_TRUE(eventually([&] {
            queue->sync([&] { native->setNeedsDisplay(); });
            auto image = shot(title);
            return image && shows(*image);
        }));
        EXPECT_TRUE(pictureView->drew);
    }
}

TEST_F(NativeWindowTest, CloseButtonAsksTheModel) {
    int asked = 0;
    model->setShouldClose([&] {
        ++asked;
        return false;
    });
    model->makeKeyAndOrderFront();
    ASSERT_TRUE(eventually([&] { return shot("Native window test").has_value(); }));
    ASSERT_TRUE(testing::requestWindowClose(xvfb->display(), "Native window test"));
    ASSERT_TRUE(eventually([&] { return asked == 1; }));
    EXPECT_FALSE(model->isClosed());
    model->setShouldClose(nullptr);
    ASSERT_TRUE(testing::requestWindowClose(xvfb->display(), "Native window test"));
    ASSERT_TRUE(eventually([&] { return model->isClosed(); }));
    EXPECT_TRUE(eventually([&] { return !shot("Native window test").has_value(); }));
}

TEST_F(NativeWindowTest, CursorOverTheContentIsTheOneSet) {
    model->makeKeyAndOrderFront();
    ASSERT_TRUE(eventually([&] { return shot("Native window test").has_value(); }));
    ASSERT_TRUE(testing::movePointerInto(xvfb->display(), "Native window test", 200, 150));
    queue->sync([&] { native->setCursor(SystemCursor::arrow); });
    std::optional<std::vector<unsigned long>> arrow;
    ASSERT_TRUE(eventually([&] { return (arrow = testing::currentCursorImage(xvfb->display())).has_value(); }));
    queue->sync([&] { native->setCursor(SystemCursor::iBeam); });
    EXPECT_TRUE(eventually([&] { return testing::currentCursorImage(xvfb->display()) != arrow; }));
    queue->sync([&] { native->setCursor(SystemCursor::arrow); });
    EXPECT_TRUE(eventually([&] { return testing::currentCursorImage(xvfb->display()) == arrow; }));
    // The pointer in window coordinates, y upwards.
    std::optional<Point> location;
    queue->sync([&] { location = native->mouseLocation(); });
    EXPECT_EQ(location, (Point{200, 150}));
}

// A widget with its own pointer shape.
class HandButton : public Button {
public:
    using Button::Button;
    std::optional<SystemCursor> cursor() const override { return SystemCursor::pointingHand; }
};

TEST_F(NativeWindowTest, WidgetsTakeTheirPressesBeforeEveryHandler) {
    auto button = std::make_shared<HandButton>("OK", Rect{20, 20, 100, 40});
    std::atomic<int> clicks{0};
    button->action = [&] { ++clicks; };
    view->addSubview(button);
    std::atomic<int> presses{0};
    std::atomic<int> releases{0};
    queue->sync([&] {
        native->addEventHandler([&](const SDL_Event& event) {
            if (event.type == SDL_MOUSEBUTTONDOWN) ++presses;
            if (event.type == SDL_MOUSEBUTTONUP) ++releases;
            return true;
        });
    });
    model->makeKeyAndOrderFront();
    ASSERT_TRUE(eventually([&] { return shot("Native window test").has_value(); }));

    // On the button (20 points up from the bottom: rows 240 to 280 from the top): its own.
    ASSERT_TRUE(testing::clickInto(xvfb->display(), "Native window test", 70, 260));
    ASSERT_TRUE(eventually([&] { return clicks == 1; }));
    // Elsewhere: the handlers'.
    ASSERT_TRUE(testing::clickInto(xvfb->display(), "Native window test", 300, 100));
    ASSERT_TRUE(eventually([&] { return releases == 1; }));
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(clicks, 1);

    // A press that starts on the button keeps its release, wherever that is (and, released off
    // the button, does nothing); the next click elsewhere is the handlers' again.
    ASSERT_TRUE(testing::dragInto(xvfb->display(), "Native window test", 70, 260, 300, 100));
    ASSERT_TRUE(testing::clickInto(xvfb->display(), "Native window test", 300, 120));
    ASSERT_TRUE(eventually([&] { return releases == 2; }));
    EXPECT_EQ(presses, 2);
    EXPECT_EQ(clicks, 1);

    // Over the button the pointer takes its shape; off it, the window's again.
    ASSERT_TRUE(testing::movePointerInto(xvfb->display(), "Native window test", 300, 150));
    std::optional<std::vector<unsigned long>> arrow;
    ASSERT_TRUE(eventually([&] { return (arrow = testing::currentCursorImage(xvfb->display())).has_value(); }));
    ASSERT_TRUE(testing::movePointerInto(xvfb->display(), "Native window test", 70, 260));
    EXPECT_TRUE(eventually([&] { return testing::currentCursorImage(xvfb->display()) != arrow; }));
    ASSERT_TRUE(testing::movePointerInto(xvfb->display(), "Native window test", 300, 150));
    EXPECT_TRUE(eventually([&] { return testing::currentCursorImage(xvfb->display()) == arrow; }));
}

TEST_F(NativeWindowTest, KeysAndClicksPassTheHandlersInOrder) {
    std::mutex lock;
    std::vector<InputEvent> received;
    int claimedPresses = 0;
    queue->sync([&] {
        // The input capture comes last whatever the order of adding; the overlay here claims
        // right-button presses before it.
        native->addInputEventHandler(
            [](uint32_t usage) -> std::optional<uint16_t> {
                if (usage == 4) return 0;  // A
                return std::nullopt;
            },
            [&](const InputEvent& event) {
                std::lock_guard<std::mutex> guard(lock);
                if (event.type != InputEventType::mouseMoved) received.push_back(event);
                return true;
            });
        native->addEventHandler([&](const SDL_Event& event) {
            if (event.type != SDL_MOUSEBUTTONDOWN || event.button.button != SDL_BUTTON_RIGHT) return false;
            std::lock_guard<std::mutex> guard(lock);
            ++claimedPresses;
            return true;
        });
    });
    model->makeKeyAndOrderFront();
    ASSERT_TRUE(eventually([&] { return shot("Native window test").has_value(); }));
    std::string xdotool = "DISPLAY=" + xvfb->display() + " xdotool";
    std::string window = "$(" + xdotool + " search --name 'Native window test' | head -1)";
    ASSERT_EQ(std::system((xdotool + " windowfocus --sync " + window + " mousemove --window " + window +
                           " 50 60 click 1 click 3 key a >/dev/null 2>&1")
                              .c_str()),
              0);
    auto types = [&] {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<InputEventType> seen;
        for (const auto& event : received) {
            if (event.type != InputEventType::mouseEntered && event.type != InputEventType::mouseExited) {
                seen.push_back(event.type);
            }
        }
        return seen;
    };
    const std::vector<InputEventType> expected = {InputEventType::leftMouseDown, InputEventType::leftMouseUp,
                                                  InputEventType::rightMouseUp, InputEventType::keyDown,
                                                  InputEventType::keyUp};
    EXPECT_TRUE(eventually([&] { return types().size() >= expected.size(); }));
    EXPECT_EQ(types(), expected);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(claimedPresses, 1);
    ASSERT_FALSE(received.empty());
    // 60 pixels below the top of a 300-point window: 240 points up from its bottom.
    for (const auto& event : received) {
        if (event.type == InputEventType::leftMouseDown) {
            EXPECT_EQ(event.locationInWindow, (Point{50, 240}));
        }
        if (event.type == InputEventType::keyDown) {
            EXPECT_EQ(event.keyCode, 0);
        }
    }
}

}  // namespace
}  // namespace corvessa::platform
