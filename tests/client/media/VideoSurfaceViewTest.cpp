// The session's video surface: the letterboxed viewport it hands to input and drops, what it
// draws, and the host's cursor it hands its window (the pointer confinement is tested on a real
// desktop, in the controller's window tests).
#include <gtest/gtest.h>

#include "client/media/ZVVideoSurfaceView.h"
#include "platform/Canvas.h"

namespace corvessa {
namespace {

using platform::Rect;
using platform::SystemCursor;

// A window on a screen as far as the surface uses it.
class FakeBacking : public platform::WindowBacking {
public:
    void setNeedsDisplay() override { ++displays; }
    void setCursor(SystemCursor cursor) override { cursors.push_back(cursor); }
    std::optional<platform::Point> mouseLocation() override { return mouse; }
    void setMouseConfinementRect(Rect) override {}
    double backingScaleFactor() override { return 1; }

    int displays = 0;
    std::vector<SystemCursor> cursors;
    std::optional<platform::Point> mouse;
};

void expectNear(Rect actual, Rect expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
    EXPECT_NEAR(actual.width, expected.width, 1e-9);
    EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

TEST(VideoSurfaceView, ViewportFitsTheSourceIntoTheBounds) {
    struct Case {
        ZVSize source;
        Rect bounds;
        Rect viewport;
    };
    const Case cases[] = {
        {{1920, 1080}, {0, 0, 1000, 1000}, {0, 218.75, 1000, 562.5}},
        {{0, 0}, {0, 0, 1000, 1000}, {0, 0, 1000, 1000}},
        {{1080, 1920}, {0, 0, 1000, 1000}, {218.75, 0, 562.5, 1000}},
        {{16, 9}, {0, 0, 1280, 720}, {0, 0, 1280, 720}},
        {{1280, 1024}, {0, 0, 1690, 950}, {251.25, 0, 1187.5, 950}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.source.width << "x" << c.source.height);
        auto view = ZVVideoSurfaceView::make(c.bounds);
        view->inputCapture = std::make_shared<ZVInputCapture>();
        view->setSourceSize(c.source);
        view->layoutSubtreeIfNeeded();
        expectNear(view->viewport(), c.viewport);
        expectNear(view->inputCapture->videoViewport(), c.viewport);
        expectNear(view->sessionDropTarget.viewport, c.viewport);
        EXPECT_EQ(view->displayLayer.frame, c.bounds);
    }
}

TEST(VideoSurfaceView, DrawsThePictureOfTheVisibleLayerWithBlackBars) {
    auto view = ZVVideoSurfaceView::make(Rect{0, 0, 1000, 1000});
    EXPECT_TRUE(view->opaque());
    view->layout();
    platform::RecordingCanvas canvas(Rect{0, 0, 1000, 1000});
    // Nothing to show: all black.
    platform::drawViewTree(*view, canvas);
    ASSERT_EQ(canvas.operations.size(), 1u);
    EXPECT_EQ(canvas.operations[0].rect, (Rect{0, 0, 1000, 1000}));

    auto picture = platform::VideoImage::allocate(platform::PixelFormat::i420, 1920, 1080);
    view->displayLayer.contents = picture;
    canvas.operations.clear();
    platform::drawViewTree(*view, canvas);
    // Black below and above the letterboxed picture, then the picture.
    ASSERT_EQ(canvas.operations.size(), 3u);
    EXPECT_EQ(canvas.operations[0].color, (platform::Color{0, 0, 0, 1}));
    expectNear(canvas.operations[0].rect, Rect{0, 0, 1000, 218.75});
    expectNear(canvas.operations[1].rect, Rect{0, 781.25, 1000, 218.75});
    EXPECT_EQ(canvas.operations[2].image, picture);
    expectNear(canvas.operations[2].rect, Rect{0, 218.75, 1000, 562.5});

    // A hidden layer draws nothing; a display layer that cannot show its picture says so.
    view->displayLayer.hidden = true;
    canvas.operations.clear();
    platform::drawViewTree(*view, canvas);
    EXPECT_EQ(canvas.operations.size(), 1u);
    view->displayLayer.hidden = false;
    canvas.acceptsImages = false;
    platform::drawViewTree(*view, canvas);
    EXPECT_TRUE(view->displayLayer.failed);
    view->displayLayer.flushAndRemoveImage();
    EXPECT_FALSE(view->displayLayer.failed);
    EXPECT_FALSE(view->displayLayer.contents);
}

TEST(VideoSurfaceView, RemoteCursorGoesToTheWindowOnlyWhenItChanges) {
    auto window = std::make_shared<platform::Window>(Rect{0, 0, 800, 600});
    auto backing = std::make_shared<FakeBacking>();
    window->setBacking(backing);
    auto view = ZVVideoSurfaceView::make(Rect{0, 0, 800, 600});
    view->setWindow(window);
    EXPECT_EQ(view->remoteCursor(), SystemCursor::arrow);
    view->setRemoteCursor(SystemCursor::arrow);
    view->setRemoteCursor(SystemCursor::iBeam);
    view->setRemoteCursor(SystemCursor::iBeam);
    view->setRemoteCursor(SystemCursor::arrow);
    EXPECT_EQ(backing->cursors, (std::vector<SystemCursor>{SystemCursor::iBeam, SystemCursor::arrow}));
}

// SDL on X sends no leave while a button is held: the pointer leaving the view with the button
// down is the first left-button drag outside its bounds, reported once per press in screen
// coordinates.
TEST(VideoSurfaceView, TheFirstDragOutsideTheViewReportsTheBoundaryOncePerPress) {
    using Type = platform::InputEventType;
    auto window = std::make_shared<platform::Window>(Rect{100, 50, 800, 600});
    auto view = ZVVideoSurfaceView::make(Rect{0, 0, 800, 600});
    view->setWindow(window);
    std::vector<platform::Point> reported;
    view->onPointerBoundary = [&](platform::Point point) { reported.push_back(point); };
    auto event = [](Type type, double x, double y, uint64_t buttons) {
        platform::InputEvent e;
        e.type = type;
        e.locationInWindow = {x, y};
        e.pressedMouseButtons = buttons;
        return e;
    };
    const std::vector<platform::InputEvent> events = {
        event(Type::leftMouseDown, 400, 300, 1),
        event(Type::leftMouseDragged, 790, 300, 1),   // still inside
        event(Type::leftMouseDragged, 820, 310, 1),   // out: reported
        event(Type::leftMouseDragged, 900, 320, 1),   // out again: not again
        event(Type::mouseExited, 900, 320, 0),        // the leave SDL sends at the release
        event(Type::mouseMoved, -20, 300, 0),         // no button: nothing
        event(Type::leftMouseDown, 400, 300, 1),
        event(Type::leftMouseDragged, 400, -5, 1),    // the next press reports again
    };
    for (const auto& e : events) view->handleInputEvent(e);
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].x, 920);
    EXPECT_EQ(reported[0].y, 360);
    EXPECT_EQ(reported[1].x, 500);
    EXPECT_EQ(reported[1].y, 45);
}

}  // namespace
}  // namespace corvessa
