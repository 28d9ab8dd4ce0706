// Two model windows on one private Xvfb (no window manager) with the platform's widgets: each
// gets its own clicks and keys from the process's one event pump, the table and the text field
// appear as the font engine draws their texts, a closed window only hides, and the screen's
// visible frame is the desktop's work area.
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Canvas.h"
#include "platform/EditableTextField.h"
#include "platform/NativeWindow.h"
#include "platform/TableView.h"
#include "support/Eventually.h"
#include "support/ScreenCapture.h"
#include "support/XvfbServer.h"

namespace corvessa::platform {
namespace {

using namespace std::chrono_literals;

// A window's screenshot is taken every 20 ms at the most.
template <typename Condition>
bool eventually(Condition condition) {
    return corvessa::testing::eventually(condition, 20s, 20ms);
}

// A window with a white content view.
struct ShownWindow {
    std::shared_ptr<Window> model;
    std::shared_ptr<View> content;
    std::shared_ptr<NativeWindow> native;
};

class NativeWindowWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb = testing::XvfbServer::start();
        if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
        ::setenv("DISPLAY", xvfb->display().c_str(), 1);
        ::setenv("SDL_RENDER_DRIVER", "software", 1);
        ::setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
        // A desktop with a 30-pixel bar at the top and a 40-pixel one at the bottom.
        std::string command = "DISPLAY=" + xvfb->display() +
                              " xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '0, 30, 1920, 1010'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        bool opened = false;
        queue->sync([&] { opened = openNativeDisplay(); });
        ASSERT_TRUE(opened);
    }
    void TearDown() override {
        for (auto& shown : windows) {
            if (shown.native) queue->sync([&] { shown.native->close(); });
        }
        windows.clear();
        queue->sync([] { closeNativeDisplay(); });
        queue->shutdown();
    }
    ShownWindow& show(const std::string& title, Rect frame, const std::function<void(View&)>& fill = {},
                      Size minSize = {}) {
        ShownWindow shown;
        shown.model = std::make_shared<Window>(frame);
        shown.model->setMinSize(minSize);
        shown.model->setTitle(title);
        shown.content = std::make_shared<View>(Rect{0, 0, frame.width, frame.height});
        shown.content->layer().backgroundColor = Color{1, 1, 1, 1};
        shown.content->setOpaque(true);
        shown.model->setContentView(shown.content);
        if (fill) fill(*shown.content);
        queue->sync([&] {
            shown.native = NativeWindow::create(shown.model, queue);
            shown.model->makeKeyAndOrderFront();
        });
        windows.push_back(shown);
        return windows.back();
    }
    std::optional<testing::RgbImage> shot(const std::string& title) { return testing::captureWindow(xvfb->display(), title); }
    bool run(const std::string& arguments) {
        return std::system(("DISPLAY=" + xvfb->display() + " xdotool " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    }
    static std::string windowOf(const std::string& title) { return "$(xdotool search --name '" + title + "' | head -1)"; }

    std::unique_ptr<testing::XvfbServer> xvfb;
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("test-widgets");
    std::deque<ShownWindow> windows;  // references to its items stay good
};

TEST_F(NativeWindowWidgetsTest, EachWindowGetsItsOwnClicksAndKeys) {
    std::mutex lock;
    std::vector<InputEventType> firstSaw;
    auto& first = show("First window", Rect{100, 500, 400, 300});
    queue->sync([&] {
        first.native->addInputEventHandler([](uint32_t usage) -> std::optional<uint16_t> { return uint16_t(usage); },
                                           [&](const InputEvent& event) {
                                               std::lock_guard<std::mutex> guard(lock);
                                               if (event.type == InputEventType::leftMouseDown ||
                                                   event.type == InputEventType::keyDown) {
                                                   firstSaw.push_back(event.type);
                                               }
                                               return true;
                                           });
    });
    auto firstSaw_ = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return firstSaw;
    };

    std::atomic<int> clicks{0};
    std::atomic<int> returns{0};
    std::shared_ptr<EditableTextField> field;
    auto& second = show("Second window", Rect{700, 100, 400, 300}, [&](View& content) {
        auto button = std::make_shared<Button>("Press", Rect{20, 20, 100, 40});
        button->action = [&] { ++clicks; };
        content.addSubview(button);
        field = std::make_shared<EditableTextField>(Rect{20, 200, 300, 24});
        field->action = [&] { ++returns; };
        content.addSubview(field);
    });
    ASSERT_TRUE(first.native && second.native);
    ASSERT_TRUE(eventually([&] { return shot("First window") && shot("Second window"); }));

    // The second window's button (rows 240 to 280 from its top) and its field (rows 76 to 100).
    ASSERT_TRUE(testing::clickInto(xvfb->display(), "Second window", 70, 260));
    ASSERT_TRUE(eventually([&] { return clicks == 1; }));
    ASSERT_TRUE(run("windowfocus --sync " + windowOf("Second window")));
    ASSERT_TRUE(testing::clickInto(xvfb->display(), "Second window", 100, 88));
    ASSERT_TRUE(eventually([&] {
        bool focused = false;
        queue->sync([&] { focused = field->isFirstResponder(); });
        return focused;
    }));
    ASSERT_TRUE(run("type --delay 30 'abc/x'"));
    ASSERT_TRUE(run("key BackSpace Return"));
    ASSERT_TRUE(eventually([&] { return returns == 1; }));
    std::string typed;
    queue->sync([&] { typed = field->text(); });
    EXPECT_EQ(typed, "abc/");
    EXPECT_TRUE(firstSaw_().empty()) << "the first window saw the second's input";

    // The first window's own input still reaches it.
    ASSERT_TRUE(run("windowfocus --sync " + windowOf("First window")));
    ASSERT_TRUE(testing::clickInto(xvfb->display(), "First window", 200, 150));
    ASSERT_TRUE(run("key a"));
    ASSERT_TRUE(eventually([&] { return firstSaw_().size() >= 2; }));
    EXPECT_EQ(firstSaw_(), (std::vector<InputEventType>{InputEventType::leftMouseDown, InputEventType::keyDown}));
    queue->sync([&] { typed = field->text(); });
    EXPECT_EQ(typed, "abc/");
    EXPECT_EQ(clicks, 1);

    // Closing the second window only hides it: its owner says so and orders it out.
    std::atomic<int> asked{0};
    second.model->setShouldClose([&] {
        ++asked;
        second.model->orderOut();
        return false;
    });
    ASSERT_TRUE(testing::requestWindowClose(xvfb->display(), "Second window"));
    ASSERT_TRUE(eventually([&] { return !shot("Second window"); }));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(second.model->isClosed());
    EXPECT_TRUE(shot("First window"));
    second.model->makeKeyAndOrderFront();
    EXPECT_TRUE(eventually([&] { return shot("Second window").has_value(); }));
}

TEST_F(NativeWindowWidgetsTest, TableAndFieldAsTheFontEngineDrawsThem) {
    // The work area, y flipped: 40 points up from the bottom, 1010 high.
    auto screen = mainScreen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->visibleFrame, (Rect{0, 40, 1920, 1010}));

    std::shared_ptr<TableView> table;
    std::shared_ptr<ScrollView> scroll;
    std::shared_ptr<EditableTextField> field;
    const std::vector<std::string> names = {"alpha.txt", "beta.pdf", "gamma", "delta.png", "epsilon.tar.gz"};
    auto model = std::make_shared<Window>(Rect{0, 0, 600, 400});
    model->setMinSize(Size{500, 300});
    model->center();
    // In the middle of the work area: (1920 - 600) / 2 and 40 + (1010 - 400) / 2.
    EXPECT_EQ(model->frame(), (Rect{660, 345, 600, 400}));
    auto& shown = show("Widgets window", model->frame(), [&](View& content) {
        field = std::make_shared<EditableTextField>(Rect{20, 360, 300, 24});
        field->font = Font::monospaced(12);
        content.addSubview(field);
        scroll = std::make_shared<ScrollView>(Rect{20, 20, 560, 320});
        table = std::make_shared<TableView>();
        table->addColumn(TableColumn{"name", "Name", 250, 120});
        table->addColumn(TableColumn{"size", "Size", 90, 60});
        table->numberOfRows = [&] { return names.size(); };
        table->cellText = [&](const std::string& column, size_t row) {
            return column == "name" ? names[row] : std::to_string((row + 1) * 100) + " bytes";
        };
        scroll->setDocumentView(table);
        content.addSubview(scroll);
        table->reloadData();
    }, model->minSize());
    ASSERT_TRUE(shown.native);
    // The native window sits where the model says: 1080 - (345 + 400) rows from the top.
    ASSERT_TRUE(eventually([&] { return shot("Widgets window").has_value(); }));
    EXPECT_EQ(testing::windowPosition(xvfb->display(), "Widgets window"), std::make_pair(660, 335));
    // A panel that comes later changes the work area, and the visible frame follows.
    std::string command = "DISPLAY=" + xvfb->display() +
                          " xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '0, 0, 1920, 1000'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(eventually([&] {
        auto now = mainScreen();
        return now && now->visibleFrame == (Rect{0, 80, 1920, 1000});
    }));
    // The minimum size goes to the window manager with the window's size hints.
    FILE* hints = ::popen(("DISPLAY=" + xvfb->display() + " xprop -name 'Widgets window' WM_NORMAL_HINTS").c_str(), "r");
    ASSERT_TRUE(hints);
    std::string said;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), hints)) said += buffer;
    ::pclose(hints);
    EXPECT_NE(said.find("minimum size: 500 by 300"), std::string::npos) << said;

    // A path typed into the field.
    ASSERT_TRUE(run("windowfocus --sync " + windowOf("Widgets window")));
    ASSERT_TRUE(testing::clickInto(xvfb->display(), "Widgets window", 100, 28));
    ASSERT_TRUE(run("type --delay 30 '/srv/data'"));
    ASSERT_TRUE(eventually([&] {
        std::string text;
        queue->sync([&] { text = field->text(); });
        return text == "/srv/data";
    }));
    queue->sync([&] { table->selectRowIndexes({1}, false); });

    // Where the model puts each text, as pixel boxes from the window's top-left corner.
    struct Expected {
        std::string text;
        Font font;
        Color colour;
        Color background;
    };
    const Color alternate = table->alternateRowColor;
    const std::vector<Expected> expected = {
        {"/srv/data", Font::monospaced(12), Color{0, 0, 0, 1}, Color{1, 1, 1, 1}},
        {"Name", Font::system(12), Color::rgb8(60, 60, 60), Color::rgb8(246, 246, 246)},
        {"alpha.txt", Font::system(13), Color{0, 0, 0, 1}, Color{1, 1, 1, 1}},
        {"beta.pdf", Font::system(13), Color{0, 0, 0, 1}, table->inactiveSelectionColor},
        {"delta.png", Font::system(13), Color{0, 0, 0, 1}, alternate},
        {"500 bytes", Font::system(13), Color{0, 0, 0, 1}, Color{1, 1, 1, 1}},
    };
    std::map<std::string, Rect> boxes;
    queue->sync([&] {
        RecordingCanvas canvas(Rect{0, 0, 600, 400});
        drawWindowContent(*shown.model, canvas);
        for (const auto& item : expected) {
            if (const auto* drawn = canvas.findText(item.text)) boxes[item.text] = drawn->rect;
        }
    });
    ASSERT_EQ(boxes.size(), expected.size());
    for (const auto& item : expected) {
        Rect box = boxes[item.text];
        double likeness = 0;
        EXPECT_TRUE(eventually([&] {
            auto image = shot("Widgets window");
            likeness = image ? testing::textLikeness(*image, int(box.x), int(400 - box.maxY()), int(box.width),
                                                     int(box.height), item.text, item.font, item.colour, item.background)
                             : 0;
            return likeness > 25;
        })) << item.text << ": " << likeness;
    }
}

}  // namespace
}  // namespace corvessa::platform
