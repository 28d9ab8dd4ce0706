// The modal alert in the window model: it takes the window's mouse and keys while it is up, the
// caller goes on at once, and the completion hears the button and can read the field.
#include "platform/Alert.h"

#include <gtest/gtest.h>

#include "platform/Canvas.h"

namespace corvessa::platform {
namespace {

using Key = KeyEvent::Key;

class AlertTest : public ::testing::Test {
protected:
    void SetUp() override {
        setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(0.5));
        window.setContentView(content);
        button->action = [this] { ++contentClicks; };
        content->addSubview(button);
        content->addSubview(field);
        window.makeKeyAndOrderFront();
    }
    void TearDown() override { setTextMeasurer(nullptr); }
    void click(Point at) {
        window.dispatchMouseEvent(MouseEvent{MouseEvent::Type::down, at});
        window.dispatchMouseEvent(MouseEvent{MouseEvent::Type::up, at});
    }
    // The middle of a view in window coordinates.
    static Point middle(const View& view) {
        Rect frame = view.frameInWindow();
        return Point{frame.midX(), frame.midY()};
    }
    std::shared_ptr<Alert> newFolderAlert() {
        auto alert = Alert::make();
        alert->messageText = "New folder";
        alert->textField()->placeholder = "Name";
        alert->addButton("New folder");
        alert->addButton("Cancel");
        return alert;
    }

    Window window{Rect{0, 0, 800, 500}};
    std::shared_ptr<View> content = std::make_shared<View>(Rect{0, 0, 800, 500});
    std::shared_ptr<Button> button = std::make_shared<Button>("Under", Rect{10, 10, 100, 30});
    std::shared_ptr<EditableTextField> field = std::make_shared<EditableTextField>(Rect{10, 60, 200, 24});
    int contentClicks = 0;
};

TEST_F(AlertTest, TakesTheWindowUntilAButtonIsChosen) {
    window.makeFirstResponder(field);
    std::vector<std::pair<int, std::string>> outcomes;
    auto alert = newFolderAlert();
    alert->beginModal(window, [&, alert](int response) { outcomes.emplace_back(response, alert->textField()->text()); });
    // beginModal has returned: nothing waits for the person.
    ASSERT_TRUE(alert->isShown());
    EXPECT_TRUE(alert->textField()->isFirstResponder());
    EXPECT_TRUE(outcomes.empty());

    // The content below gets nothing: not its button, not the keys.
    click(middle(*button));
    EXPECT_EQ(contentClicks, 0);
    EXPECT_TRUE(window.dispatchTextInput("Reports"));
    window.dispatchKeyEvent(KeyEvent{Key::backspace});
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(alert->textField()->text(), "Report");
    EXPECT_TRUE(window.widgetAt(Point{5, 5}));

    // Drawn over the content: the message and the placeholder-less field.
    RecordingCanvas canvas(Rect{0, 0, 800, 500});
    drawWindowContent(window, canvas);
    ASSERT_NE(canvas.findText("New folder"), nullptr);
    EXPECT_NE(canvas.findText("Report"), nullptr);
    EXPECT_NE(canvas.findText("Cancel"), nullptr);

    // Return chooses the first button; the focus goes back where it was.
    window.dispatchKeyEvent(KeyEvent{Key::enter});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], (std::pair<int, std::string>{Alert::kFirstButtonReturn, "Report"}));
    EXPECT_FALSE(alert->isShown());
    EXPECT_EQ(window.modalView(), nullptr);
    EXPECT_TRUE(field->isFirstResponder());
    click(middle(*button));
    EXPECT_EQ(contentClicks, 1);
    // Chosen once: later presses change nothing.
    alert->performButton(1);
    EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(AlertTest, EscapeAndClicksChooseTheOtherButtons) {
    struct Case {
        const char* name;
        std::function<void(Alert&)> choose;
        int response;
    };
    const std::vector<Case> cases = {
        {"escape is the second button", [&](Alert&) { window.dispatchKeyEvent(KeyEvent{Key::escape}); }, 1001},
        {"a click on the second button", [&](Alert& alert) { click(middle(*alert.buttons()[1])); }, 1001},
        {"a click on the first button", [&](Alert& alert) { click(middle(*alert.buttons()[0])); }, 1000},
    };
    for (const auto& c : cases) {
        std::optional<int> response;
        // The caller keeps no reference: the window holds the alert while it is up.
        std::weak_ptr<Alert> weak;
        {
            auto alert = newFolderAlert();
            weak = alert;
            alert->beginModal(window, [&](int chosen) { response = chosen; });
        }
        ASSERT_FALSE(weak.expired()) << c.name;
        c.choose(*weak.lock());
        EXPECT_EQ(response, c.response) << c.name;
        EXPECT_TRUE(weak.expired()) << c.name;
        EXPECT_EQ(window.modalView(), nullptr) << c.name;
    }
}

}  // namespace
}  // namespace corvessa::platform
