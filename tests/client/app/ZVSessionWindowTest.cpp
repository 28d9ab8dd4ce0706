// The session window's view model in numbers: where the glyph, pill, panel, toolbar controls,
// notices and connecting card go, what they say, how the glyph and menus answer the pointer,
// and how the menus follow the stream's settings. Text widths come from a fixed-advance
// measurer (every character half the font size), so the layouts are exact.
#include <gtest/gtest.h>

#include "client/app/ZVConnectingCardView.h"
#include "client/app/ZVI18n.h"
#include "client/app/ZVOverlayButton.h"
#include "client/app/ZVOverlayLists.h"
#include "client/app/ZVOverlayNotice.h"
#include "client/app/ZVOverlayStyle.h"
#include "client/app/ZVOverlayToolbar.h"
#include "client/app/ZVSessionRootView.h"
#include "client/app/ZVSessionWindowText.h"
#include "platform/Canvas.h"
#include "platform/DispatchQueue.h"

namespace corvessa {
namespace {

using platform::MouseEvent;
using platform::Point;
using platform::Rect;

class SessionWindowModel : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setTextMeasurer(std::make_shared<platform::FixedAdvanceTextMeasurer>(0.5));
        ZVI18n::selectLocale("en-US");
    }
    void TearDown() override {
        platform::setTextMeasurer(nullptr);
        ZVI18n::selectLocale("en-US");
    }

    // A window of the size with the root view as its content, laid out.
    std::shared_ptr<ZVSessionRootView> makeRoot(double width, double height) {
        window = std::make_shared<platform::Window>(Rect{0, 0, width, height});
        auto root = ZVSessionRootView::make(std::make_shared<platform::View>(Rect{0, 0, 1280, 720}));
        root->setFrame(Rect{0, 0, width, height});
        window->setContentView(root);
        root->layout();
        return root;
    }

    bool press(Point at) { return window->dispatchMouseEvent(MouseEvent{MouseEvent::Type::down, at}); }
    bool drag(Point to) { return window->dispatchMouseEvent(MouseEvent{MouseEvent::Type::dragged, to}); }
    bool release(Point at) { return window->dispatchMouseEvent(MouseEvent{MouseEvent::Type::up, at}); }
    void clickAt(Point at) {
        press(at);
        release(at);
    }

    std::shared_ptr<platform::Window> window;
};

TEST_F(SessionWindowModel, RootViewPlacesGlyphPillAndPanel) {
    struct Case {
        double width, height;
        std::optional<Point> draggedGlyph;  // a custom glyph origin
        Rect glyph, panel;
    };
    const Case cases[] = {
        // The default place: centred, 14 below the top; the panel 8 below the glyph, centred under it.
        {1000, 700, std::nullopt, {473, 632, 54, 54}, {140, 224, 720, 400}},
        // A window narrower than the panel keeps the panel 8 from the left edge.
        {600, 700, std::nullopt, {273, 632, 54, 54}, {8, 224, 720, 400}},
        // A glyph near the bottom: the panel opens above it.
        {1000, 700, Point{100, 20}, {100, 20, 54, 54}, {8, 82, 720, 400}},
        // A glyph dragged outside is kept 6 points inside the window.
        {1000, 700, Point{990, 900}, {940, 640, 54, 54}, {272, 232, 720, 400}},
    };
    for (const auto& c : cases) {
        auto root = makeRoot(c.width, c.height);
        if (c.draggedGlyph) {
            root->customGlyphPosition = true;
            root->glyph->setFrame(Rect{c.draggedGlyph->x, c.draggedGlyph->y, 54, 54});
            root->layout();
        }
        EXPECT_EQ(root->glyph->frame(), c.glyph) << c.width << "x" << c.height;
        EXPECT_EQ(root->panel->frame(), c.panel) << c.width << "x" << c.height;
        EXPECT_EQ(root->surface->frame(), (Rect{0, 0, c.width, c.height}));
    }
}

TEST_F(SessionWindowModel, PillIsAsWideAsItsTextAndPassesClicksThrough) {
    auto root = makeRoot(1000, 700);
    root->linkStatus->text = ZVI18n::localizedText("overlay.reconnectingMedia");  // 37 characters
    root->linkStatus->setHidden(false);
    root->layout();
    // 37 x 6.5 = 240.5, rounded up, plus 44; its top 10 below the glyph's default place.
    EXPECT_EQ(root->linkStatus->frame(), (Rect{(1000 - 285.0) / 2, 632 - 10 - 34, 285, 34}));
    Rect pill = root->linkStatus->frame();
    EXPECT_FALSE(press(Point{pill.midX(), pill.midY()}));

    platform::RecordingCanvas canvas(Rect{0, 0, 1000, 700});
    platform::drawWindowContent(*window, canvas);
    auto* text = canvas.findText("Connection interrupted. Reconnecting…");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rect.x, pill.x + 30);
    EXPECT_EQ(text->color, overlayText());
}

TEST_F(SessionWindowModel, GlyphClickTogglesAndDragMovesWithinTheWindow) {
    auto root = makeRoot(1000, 700);
    int toggles = 0;
    root->glyph->onToggle = [&] { ++toggles; };
    Point centre{500, 659};
    // Travel of 3 points or less is still a click.
    ASSERT_TRUE(press(centre));
    drag(Point{503, 656});
    release(Point{503, 656});
    EXPECT_EQ(toggles, 1);
    EXPECT_FALSE(root->customGlyphPosition);
    EXPECT_EQ(root->glyph->frame().x, 473);

    // Further is a move: no toggle, the glyph follows and stays 6 points inside.
    ASSERT_TRUE(press(centre));
    drag(Point{300, 400});
    EXPECT_EQ(root->glyph->frame(), (Rect{273, 373, 54, 54}));
    EXPECT_TRUE(root->customGlyphPosition);
    drag(Point{-500, -500});
    release(Point{-500, -500});
    EXPECT_EQ(root->glyph->frame(), (Rect{6, 6, 54, 54}));
    EXPECT_EQ(toggles, 1);
    // The panel followed: above the glyph, which sits at the bottom.
    EXPECT_EQ(root->panel->frame().y, 6 + 54 + 8);
    // And the open hand over it.
    EXPECT_EQ(root->glyph->cursor(), platform::SystemCursor::openHand);
}

TEST_F(SessionWindowModel, GlyphIsTheGradientRing) {
    auto path = overlayGlyphPath(Point{27, 27}, 3.8);
    double s = 3.8 * 7 / 128;
    ASSERT_EQ(path.outer.size(), path.inner.size());
    EXPECT_NEAR(path.outer.front().x, 27 - 57 * s, 1e-9);
    EXPECT_NEAR(path.outer.front().y, 27 + 64 * s, 1e-9);
    EXPECT_NEAR(path.inner.front().x, 27 - 29 * s, 1e-9);
    Rect box = path.bounds();
    EXPECT_NEAR(box.width, 114 * s, 1e-9);
    EXPECT_NEAR(box.height, 128 * s, 1e-9);
    EXPECT_NEAR(overlayGlyphGradientAngle(), -48.31094151461145, 1e-12);

    platform::RecordingCanvas canvas(Rect{0, 0, 54, 54});
    drawOverlayGlyph(canvas, false, Point{27, 27}, 3.8);
    ASSERT_EQ(canvas.operations.size(), 1u);
    // The first vertex is the top-left corner, where the gradient starts: the accent colour.
    EXPECT_EQ(canvas.operations[0].color, overlayAccent());
    platform::RecordingCanvas expanded(Rect{0, 0, 54, 54});
    drawOverlayGlyph(expanded, true, Point{27, 27}, 3.8);
    EXPECT_EQ(expanded.operations[0].color, overlayAccentHover());
}

TEST_F(SessionWindowModel, ToolbarLayoutAndGuestRow) {
    auto root = makeRoot(1000, 700);
    ZVOverlayToolbar toolbar;
    ZVStreamControlsView view;
    view.width = 1920;
    view.height = 1080;
    toolbar.configureOverlayControls(*root->panel, {}, view);
    EXPECT_EQ(root->panel->frame().height, 400);
    struct Expected {
        std::shared_ptr<platform::View> control;
        Rect frame;
    };
    const Expected hidden[] = {
        {toolbar.statsLabel, {24, 366, 672, 24}},
        {toolbar.disconnectButton, {24, 312, 153, 38}},
        {toolbar.filesButton, {519, 312, 153, 38}},
        {toolbar.localDisplayLabel, {366, 276, 330, 20}},
        {toolbar.remoteDisplayPopup, {24, 244, 330, 28}},
        {toolbar.refreshPopup, {366, 172, 330, 28}},
        {toolbar.decoderLabel, {366, 132, 330, 20}},
        {toolbar.microphonePopup, {366, 28, 330, 28}},
        {toolbar.kickButton, {506, 26, 190, 32}},
        {toolbar.guestPopup, {24, 28, 470, 28}},
    };
    for (const auto& e : hidden) EXPECT_EQ(e.control->frame(), e.frame);
    EXPECT_TRUE(toolbar.guestPopup->hidden());
    EXPECT_TRUE(toolbar.kickButton->hidden());
    EXPECT_TRUE(toolbar.guestLabel->hidden());
    EXPECT_FALSE(toolbar.decoderPopup->enabled());
    EXPECT_TRUE(toolbar.microphonePopup->enabled());
    EXPECT_EQ(toolbar.decoderPopup->titleOfSelectedItem(), "Hardware (VideoToolbox)");
    EXPECT_EQ(toolbar.remoteDisplayPopup->titleOfSelectedItem(), "Detecting remote displays…");
    EXPECT_EQ(toolbar.localDisplayPopup->numberOfItems(), platform::screens().size());

    toolbar.setGuestSectionVisible(true);
    EXPECT_EQ(root->panel->frame().height, 478);
    EXPECT_EQ(toolbar.statsLabel->frame().y, 366 + 78);
    EXPECT_EQ(toolbar.codecLabel->frame().y, 132 + 78);
    EXPECT_EQ(toolbar.microphonePopup->frame().y, 28 + 78);
    EXPECT_EQ(toolbar.kickButton->frame().y, 26);
    EXPECT_FALSE(toolbar.guestPopup->hidden());
    EXPECT_FALSE(toolbar.guestLabel->hidden());
    // Showing twice moves nothing further; hiding reverses it.
    toolbar.setGuestSectionVisible(true);
    EXPECT_EQ(toolbar.statsLabel->frame().y, 366 + 78);
    toolbar.setGuestSectionVisible(false);
    for (const auto& e : hidden) EXPECT_EQ(e.control->frame(), e.frame);
    EXPECT_EQ(root->panel->frame().height, 400);
}

TEST_F(SessionWindowModel, MenusFollowTheStreamView) {
    auto root = makeRoot(1000, 700);
    ZVOverlayToolbar toolbar;
    ZVStreamControlsView view;
    view.resolutionMode = "custom";
    view.width = 1920;
    view.height = 1080;
    view.refreshRate = 59;
    view.codecChoice = 1;
    view.automaticBitrate = false;
    view.bitrate = 7;
    view.recommendedBitrate = 40;
    toolbar.configureOverlayControls(*root->panel, {}, view);

    auto titles = [](const ZVOverlayPopUpButton& popUp) {
        std::vector<std::string> list;
        for (const auto& item : popUp.menu().items) list.push_back(item.title);
        return list;
    };
    EXPECT_EQ(toolbar.resolutionPopup->titleOfSelectedItem(), "1920 x 1080 (1080p FHD 16:9)");
    EXPECT_EQ(titles(*toolbar.refreshPopup), (std::vector<std::string>{"60 Hz", "120 Hz", "144 Hz", "165 Hz", "240 Hz",
                                                                       "300 Hz", "360 Hz", "480 Hz", "59 Hz (native)"}));
    EXPECT_EQ(toolbar.refreshPopup->indexOfSelectedItem(), 8);
    EXPECT_EQ(toolbar.codecPopup->titleOfSelectedItem(), "H.265 / HEVC");
    // A manual rate that is not a preset: its own last row, selected; the automatic row tells
    // the recommendation.
    EXPECT_EQ(toolbar.bitratePopup->numberOfItems(), 1 + bitratePresets().size() + 1);
    EXPECT_EQ(toolbar.bitratePopup->titleOfSelectedItem(), "7 Mbps");
    EXPECT_EQ(toolbar.bitratePopup->selectedItem()->representedObject, 7);
    EXPECT_EQ(toolbar.bitratePopup->menu().items[0].title, "Auto (recommended 40 Mbps)");
    EXPECT_FALSE(toolbar.bitratePopup->menu().items[0].representedObject);

    // The same view again changes nothing; a new one while a menu is open is not even recorded.
    EXPECT_FALSE(toolbar.updateStreamControls(view, false, false));
    ZVStreamControlsView next = view;
    next.width = 1440;
    next.height = 900;
    next.refreshRate = 60;
    next.codecFallback = true;
    next.automaticBitrate = true;
    next.bitrate = 25;
    EXPECT_FALSE(toolbar.updateStreamControls(next, false, true));
    EXPECT_EQ(toolbar.appliedControlsView, view);
    EXPECT_TRUE(toolbar.updateStreamControls(next, false, false));
    EXPECT_EQ(titles(*toolbar.refreshPopup), (std::vector<std::string>{"30 Hz", "60 Hz"}));
    EXPECT_EQ(toolbar.refreshPopup->titleOfSelectedItem(), "60 Hz");
    EXPECT_EQ(toolbar.resolutionPopup->titleOfSelectedItem(), "1440 x 900 (16:10)");
    // A codec fallback shows H.264 whatever was chosen.
    EXPECT_EQ(toolbar.codecPopup->titleOfSelectedItem(), "H.264");
    EXPECT_EQ(toolbar.bitratePopup->indexOfSelectedItem(), 0);
    EXPECT_EQ(toolbar.bitratePopup->titleOfSelectedItem(), "Auto · now 25 Mbps");
    EXPECT_EQ(toolbar.bitratePopup->numberOfItems(), 1 + bitratePresets().size());

    // A custom size without a preset row leaves the resolution menu where it was.
    next.width = 1000;
    next.height = 500;
    toolbar.updateStreamControls(next, true, false);
    EXPECT_EQ(toolbar.resolutionPopup->titleOfSelectedItem(), "1440 x 900 (16:10)");
    next.resolutionMode = "client";
    toolbar.updateStreamControls(next, true, false);
    EXPECT_EQ(toolbar.resolutionPopup->indexOfSelectedItem(), 0);
}

TEST_F(SessionWindowModel, MenuChoicesAndHelpers) {
    struct ResolutionCase {
        int position;
        std::optional<ZVResolutionPreference> choice;
    };
    const ResolutionCase resolutions[] = {
        {0, ZVResolutionPreference::client()},
        {1, ZVResolutionPreference::host()},
        {2, ZVResolutionPreference::fixed(1280, 720)},
        {18, ZVResolutionPreference::fixed(7680, 4320)},
        {19, std::nullopt},
        {-1, std::nullopt},
    };
    for (const auto& c : resolutions) EXPECT_EQ(resolutionChoice(c.position), c.choice) << c.position;

    struct RateCase {
        int64_t width, height, rate, nearest;
    };
    const RateCase rates[] = {
        {1280, 720, 144, 60}, {1920, 1080, 59, 60}, {1920, 1080, 150, 144}, {3840, 1080, 30, 60}, {1000, 1000, 44, 30},
        {1000, 1000, 45, 30},  // a tie keeps the lower rate
    };
    for (const auto& c : rates) EXPECT_EQ(nearestRefreshRate(c.width, c.height, c.rate), c.nearest) << c.rate;

    auto preset = bitrateMenuRows({3, 5}, false, 5, "auto");
    EXPECT_EQ(preset.selected, 2u);
    EXPECT_EQ(preset.rows.size(), 3u);
    auto automatic = bitrateMenuRows({3, 5}, true, 7, "auto");
    EXPECT_EQ(automatic.selected, 0u);
    EXPECT_EQ(automatic.rows.size(), 3u);

    EXPECT_EQ(composeWindowTitle(std::nullopt, std::string("F11 Fullscreen  F12 Disconnect")),
              "Corvessa  |  F11 Fullscreen  F12 Disconnect");
    EXPECT_EQ(composeWindowTitle(std::string("FPS 60"), std::string("hints  |  Click to recapture")),
              "Corvessa  |  FPS 60  |  hints  |  Click to recapture");
    EXPECT_EQ(composeWindowTitle(std::nullopt, std::nullopt), "Corvessa");

    struct PointCase {
        double x, y;
        Rect viewport;
        std::optional<Point> point;
    };
    const PointCase points[] = {
        {0, 0, {100, 50, 800, 450}, Point{101, 499}},
        {65535, 65535, {100, 50, 800, 450}, Point{899, 51}},
        {32767.5, 32767.5, {100, 50, 800, 450}, Point{500, 275}},
        {-5, 99999, {100, 50, 800, 450}, Point{101, 51}},
        {10, 10, {0, 0, 2, 2}, std::nullopt},
    };
    for (const auto& c : points) EXPECT_EQ(hostPointToView(c.x, c.y, c.viewport), c.point) << c.x << "," << c.y;
}

TEST_F(SessionWindowModel, HostListsBecomeMenuRows) {
    auto displays = parseDisplayMenu("list;0|Main|-|-|2560|1440|60|1;;x|Bad|-|-|1|1|1|0;1||-|-|w|1080|75|0;2|Short|-");
    ASSERT_EQ(displays.displays.size(), 2u);
    EXPECT_EQ(displays.displays[0], std::make_pair(int64_t(0), std::string("Display 1 - Main - 2560 x 1440 @ 60 Hz - Primary")));
    EXPECT_EQ(displays.displays[1], std::make_pair(int64_t(1), std::string("Display 2 - Remote display - 0 x 1080 @ 75 Hz")));
    EXPECT_EQ(displays.primary, 0u);

    auto guests = parseGuestList("guests;7|Alice|0;0|Zero|0;8|Self|1;9||0;10|Few");
    ASSERT_EQ(guests.size(), 2u);
    EXPECT_EQ(guests[0], std::make_pair(uint32_t(7), std::string("Alice")));
    EXPECT_EQ(guests[1], std::make_pair(uint32_t(9), std::string("Connected device")));
}

TEST_F(SessionWindowModel, PopUpMenuOpensChoosesAndDismisses) {
    auto root = makeRoot(1000, 700);
    auto popUp = ZVOverlayPopUpButton::make(Rect{100, 300, 330, 28});
    root->addSubview(popUp);
    for (const char* title : {"H.265 / HEVC", "H.264", "Automatic"}) popUp->addItem(title);
    popUp->selectItemAtIndex(2);
    int chosen = 0;
    popUp->action = [&] { ++chosen; };

    // Opening: the menu takes the pop-up's width and colours; the selected row lies over it.
    clickAt(Point{200, 314});
    ASSERT_TRUE(window->isTrackingMenu());
    auto menu = std::dynamic_pointer_cast<platform::MenuView>(window->openMenu());
    ASSERT_TRUE(menu);
    EXPECT_TRUE(popUp->menu().darkAppearance);
    EXPECT_EQ(popUp->menu().minimumWidth, 330);
    EXPECT_EQ(popUp->menu().titleColor, overlayText());
    Rect selectedRow = *menu->rowFrame(2);
    EXPECT_EQ(selectedRow.midY(), 314);
    // Everything is the menu's while it is open, even far away.
    EXPECT_TRUE(window->dispatchMouseEvent(MouseEvent{MouseEvent::Type::moved, Point{900, 50}}));

    // A click on a row chooses it.
    Rect row = *menu->rowFrame(1);
    clickAt(Point{row.midX(), row.midY()});
    EXPECT_FALSE(window->isTrackingMenu());
    EXPECT_EQ(popUp->indexOfSelectedItem(), 1);
    EXPECT_EQ(chosen, 1);

    // A click outside dismisses it without a choice.
    clickAt(Point{200, 314});
    ASSERT_TRUE(window->isTrackingMenu());
    clickAt(Point{900, 50});
    EXPECT_FALSE(window->isTrackingMenu());
    EXPECT_EQ(popUp->indexOfSelectedItem(), 1);
    EXPECT_EQ(chosen, 1);

    // Keys: down twice stops at the last row; Return chooses; Escape dismisses.
    clickAt(Point{200, 314});
    using Key = platform::KeyEvent::Key;
    EXPECT_TRUE(window->dispatchKeyEvent({Key::down}));
    window->dispatchKeyEvent({Key::down});
    window->dispatchKeyEvent({Key::enter});
    EXPECT_EQ(popUp->indexOfSelectedItem(), 2);
    EXPECT_EQ(chosen, 2);
    clickAt(Point{200, 314});
    window->dispatchKeyEvent({Key::up});
    window->dispatchKeyEvent({Key::escape});
    EXPECT_FALSE(window->isTrackingMenu());
    EXPECT_EQ(popUp->indexOfSelectedItem(), 2);
    // Without a menu, keys are not the widgets'.
    EXPECT_FALSE(window->dispatchKeyEvent({Key::enter}));

    // A pop-up without a selection draws an empty title, and still its triangle.
    popUp->removeAllItems();
    platform::RecordingCanvas canvas(Rect{0, 0, 1000, 700});
    platform::drawWindowContent(*window, canvas);
    EXPECT_EQ(popUp->drawnTitle(), "");
    auto triangle = std::find_if(canvas.operations.begin(), canvas.operations.end(), [](const auto& operation) {
        return operation.kind == platform::RecordingCanvas::Operation::Kind::triangles && operation.vertexCount == 3;
    });
    ASSERT_NE(triangle, canvas.operations.end());
    EXPECT_EQ(triangle->rect, (Rect{100 + 330 - 19, 314 - 2.5, 8, 5}));
}

TEST_F(SessionWindowModel, MenuTallerThanTheWindowScrolls) {
    auto root = makeRoot(600, 300);
    auto popUp = ZVOverlayPopUpButton::make(Rect{20, 100, 200, 28});
    root->addSubview(popUp);
    for (int item = 0; item < 26; ++item) popUp->addItem(std::to_string(item));
    popUp->selectItemAtIndex(20);
    popUp->performClick();
    auto menu = std::dynamic_pointer_cast<platform::MenuView>(window->openMenu());
    ASSERT_TRUE(menu);
    // As many rows as fit, the selected one among them, all inside the window.
    EXPECT_EQ(menu->visibleRows(), 13u);
    EXPECT_TRUE(menu->rowFrame(20));
    EXPECT_GE(menu->frame().y, 0);
    EXPECT_LE(menu->frame().maxY(), 300);
    // Keys walk off the visible rows, and the menu follows.
    using Key = platform::KeyEvent::Key;
    for (int step = 0; step < 10; ++step) window->dispatchKeyEvent({Key::down});
    EXPECT_EQ(menu->highlightedIndex(), 25);
    EXPECT_TRUE(menu->rowFrame(25));
    for (int step = 0; step < 25; ++step) window->dispatchKeyEvent({Key::up});
    EXPECT_EQ(menu->firstVisibleRow(), 0u);
    window->dispatchKeyEvent({Key::enter});
    EXPECT_EQ(popUp->indexOfSelectedItem(), 0);
}

TEST_F(SessionWindowModel, ButtonsLightUpAndActOnRelease) {
    auto root = makeRoot(1000, 700);
    auto button = ZVOverlayButton::make("Disconnect");
    button->setFrame(Rect{100, 100, 153, 38});
    root->addSubview(button);
    int clicks = 0;
    button->action = [&] { ++clicks; };
    auto background = [&] {
        platform::RecordingCanvas canvas(Rect{0, 0, 1000, 700});
        button->draw(canvas);
        return canvas.operations.front().color;
    };
    EXPECT_EQ(background(), overlayControl());
    window->dispatchMouseEvent(MouseEvent{MouseEvent::Type::moved, Point{120, 120}});
    EXPECT_TRUE(button->hovered());
    EXPECT_EQ(background(), overlayControlHover());
    window->dispatchMouseEvent(MouseEvent{MouseEvent::Type::moved, Point{20, 20}});
    EXPECT_FALSE(button->hovered());

    // Released outside: no action.
    ASSERT_TRUE(press(Point{120, 120}));
    EXPECT_TRUE(button->highlighted());
    EXPECT_EQ(background(), overlayControlHover());
    drag(Point{20, 20});
    EXPECT_FALSE(button->highlighted());
    EXPECT_TRUE(release(Point{20, 20}));
    EXPECT_EQ(clicks, 0);
    clickAt(Point{120, 120});
    EXPECT_EQ(clicks, 1);

    // Disabled: secondary text, no action.
    button->setEnabled(false);
    clickAt(Point{120, 120});
    EXPECT_EQ(clicks, 1);
    platform::RecordingCanvas canvas(Rect{0, 0, 1000, 700});
    button->draw(canvas);
    EXPECT_EQ(canvas.findText("Disconnect")->color, overlaySecondaryText());
}

TEST_F(SessionWindowModel, ConnectingCardTexts) {
    auto card = ZVConnectingCardView::make();
    card->setFrame(ZVConnectingCardView::frameIn(Rect{0, 0, 1000, 700}));
    EXPECT_EQ(card->frame(), (Rect{240, 210, 520, 280}));
    EXPECT_EQ(ZVConnectingCardView::frameIn(Rect{0, 0, 200, 700}).width, 240);
    EXPECT_EQ(ZVConnectingCardView::frameIn(Rect{0, 0, 400, 700}).width, 352);
    EXPECT_TRUE(card->hidden());

    ZVConnectingCardDisplay display;
    display.visible = true;
    display.metadata = ZVConnectingCardMetadata{"req-7", 11, false, std::nullopt, 0, 0, "127.0.0.1"};
    card->update(display, false);
    EXPECT_FALSE(card->hidden());
    EXPECT_EQ(card->heading->text(), "Connecting to Remote device");
    EXPECT_EQ(card->phase->text(), "Establishing P2P channel");
    EXPECT_EQ(card->detail->text(), "Waiting for the encrypted media handshake");
    EXPECT_TRUE(card->route->hidden());
    EXPECT_TRUE(card->waiting->hidden());
    EXPECT_EQ(card->cancel->title(), "Cancel connection");
    struct Frame {
        std::shared_ptr<platform::View> view;
        Rect frame;
    };
    for (const auto& f : std::initializer_list<Frame>{{card->heading, {28, 216, 464, 32}},
                                                      {card->dot, {28, 185, 9, 9}},
                                                      {card->phase, {47, 176, 445, 24}},
                                                      {card->detail, {28, 143, 464, 24}},
                                                      {card->route, {28, 112, 464, 24}},
                                                      {card->waiting, {28, 81, 464, 24}},
                                                      {card->cancel, {352, 24, 140, 32}}}) {
        EXPECT_EQ(f.view->frame(), f.frame);
    }

    display.metadata = ZVConnectingCardMetadata{"req-7", 11, true, std::string("Office PC"), 2, 5, "10.0.0.8:4000"};
    ZVI18n::selectLocale("zh-CN");
    card->update(display, true);
    EXPECT_EQ(card->heading->text(), "正在连接 Office PC");
    EXPECT_EQ(card->phase->text(), "正在重新连接…");
    EXPECT_EQ(card->route->text(), "路由 2/5 · 10.0.0.8:4000");
    EXPECT_FALSE(card->route->hidden());
    EXPECT_EQ(card->waiting->text(), "正在等待串流");
    EXPECT_FALSE(card->waiting->hidden());

    int cancels = 0;
    card->onCancel = [&] { ++cancels; };
    card->cancel->performClick();
    EXPECT_EQ(cancels, 1);

    display.visible = false;
    card->update(display, true);
    EXPECT_TRUE(card->hidden());
}

TEST_F(SessionWindowModel, TextThatDoesNotFitIsShortenedInsideItsWidget) {
    auto root = makeRoot(1000, 700);
    auto card = ZVConnectingCardView::make();
    card->setFrame(Rect{0, 0, 240, 280});
    root->addSubview(card);
    ZVConnectingCardDisplay display;
    display.visible = true;
    display.metadata = ZVConnectingCardMetadata{"r", 1, false, std::string(80, 'W'), 3, 9,
                                                "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff:4000"};
    card->update(display, false);
    platform::RecordingCanvas canvas(Rect{0, 0, 1000, 700});
    platform::drawWindowContent(*window, canvas);
    // The heading loses its tail, the route its middle; each stays inside its field.
    for (const auto& field : {card->heading, card->route}) {
        const std::string& drawn = field->drawnText();
        ASSERT_FALSE(drawn.empty());
        EXPECT_NE(drawn.find("…"), std::string::npos) << drawn;
        auto* operation = canvas.findText(drawn);
        ASSERT_TRUE(operation);
        Rect inWindow = field->frameInWindow();
        EXPECT_GE(operation->rect.x, inWindow.x);
        EXPECT_LE(operation->rect.maxX(), inWindow.maxX()) << drawn;
        EXPECT_EQ(operation->clip, inWindow);
    }
    EXPECT_TRUE(card->heading->drawnText().starts_with("Connecting to"));
    EXPECT_TRUE(card->route->drawnText().starts_with("Route 3 of 9"));
    EXPECT_TRUE(card->route->drawnText().ends_with("ffff:4000"));
}

TEST_F(SessionWindowModel, NoticeShowsCentredAndOnlyTheLatestShowingHidesIt) {
    auto root = makeRoot(1000, 700);
    auto queue = platform::DispatchQueue::serial("com.corvessa.test-notice");
    auto notice = ZVOverlayNotice::make();
    EXPECT_TRUE(notice->box->hidden());
    notice->show(*root, root->panel.get(), "⌃⌥Z Release", 72, std::chrono::hours(1), queue);
    // 11 characters at 6.5 points: 71.5, rounded up to 72, plus 32; 15.6 high rounded up, plus 20.
    EXPECT_EQ(notice->box->frame(), (Rect{(1000 - 104.0) / 2, 72, 104, 36}));
    EXPECT_EQ(notice->label->frame(), (Rect{16, 10, 72, 16}));
    EXPECT_FALSE(notice->box->hidden());
    // Just below the panel.
    const auto& order = root->subviews();
    auto at = [&](const platform::View* view) {
        return std::find_if(order.begin(), order.end(), [&](const auto& s) { return s.get() == view; }) - order.begin();
    };
    EXPECT_EQ(at(notice->box.get()) + 1, at(root->panel.get()));

    int64_t first = notice->shown;
    notice->show(*root, root->panel.get(), "x", 72, std::chrono::hours(1), queue);
    EXPECT_EQ(notice->box->frame().width, 80);  // never narrower than 80
    notice->hideIfCurrent(first);
    EXPECT_FALSE(notice->box->hidden());
    notice->hideIfCurrent(notice->shown);
    EXPECT_TRUE(notice->box->hidden());
    queue->shutdown();
}

}  // namespace
}  // namespace corvessa
