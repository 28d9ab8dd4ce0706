// The editable field's editing rules and its focus in the window model, with a fixed-advance
// measurer (13-point text: 6.5 points a character) so places come out exact.
#include "platform/EditableTextField.h"

#include <gtest/gtest.h>

#include "platform/Canvas.h"

namespace corvessa::platform {
namespace {

using Key = KeyEvent::Key;

class EditableTextFieldTest : public ::testing::Test {
protected:
    void SetUp() override { setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(0.5)); }
    void TearDown() override { setTextMeasurer(nullptr); }
};

// One step: a key, or typed text when the key is absent.
struct Step {
    std::optional<Key> key;
    std::string typed;
};

TEST_F(EditableTextFieldTest, EditingKeysAndTypedText) {
    struct Case {
        const char* name;
        std::string start;
        std::vector<Step> steps;
        std::string text;
        size_t caret;
    };
    const std::vector<Case> cases = {
        {"typing appends at the caret", "", {{{}, "ab"}, {{}, "c"}}, "abc", 3},
        {"backspace removes before the caret", "abc", {{Key::backspace, ""}}, "ab", 2},
        {"backspace at the start does nothing", "abc", {{Key::home, ""}, {Key::backspace, ""}}, "abc", 0},
        {"arrows move, typing inserts there", "abc", {{Key::left, ""}, {Key::left, ""}, {{}, "X"}}, "aXbc", 2},
        {"right stops at the end", "ab", {{Key::right, ""}, {Key::right, ""}}, "ab", 2},
        {"home then delete removes the first character", "abc", {{Key::home, ""}, {Key::deleteForward, ""}}, "bc", 0},
        {"delete at the end does nothing", "abc", {{Key::deleteForward, ""}}, "abc", 3},
        {"end after home", "abc", {{Key::home, ""}, {Key::end, ""}}, "abc", 3},
        {"up and down go to the ends", "abc", {{Key::up, ""}, {{}, "<"}, {Key::down, ""}, {{}, ">"}}, "<abc>", 5},
        {"a character of several bytes goes whole",
         "a\xC3\xA9\xE2\x82\xAC",
         {{Key::left, ""}, {Key::backspace, ""}},
         "a\xE2\x82\xAC",
         1},
        {"line breaks in typed text are dropped", "", {{{}, "x\ny\r"}}, "xy", 2},
    };
    for (const auto& c : cases) {
        EditableTextField field(Rect{0, 0, 200, 24});
        field.setText(c.start);
        for (const auto& step : c.steps) {
            if (step.key) {
                field.handleKeyDown(KeyEvent{*step.key});
            } else {
                field.insertText(step.typed);
            }
        }
        EXPECT_EQ(field.text(), c.text) << c.name;
        EXPECT_EQ(field.caret(), c.caret) << c.name;
    }
}

TEST_F(EditableTextFieldTest, ReturnRunsTheActionAndOtherKeysAreLeft) {
    EditableTextField field;
    int actions = 0;
    int changes = 0;
    field.action = [&] { ++actions; };
    field.onTextChange = [&] { ++changes; };
    EXPECT_TRUE(field.handleKeyDown(KeyEvent{Key::enter}));
    EXPECT_EQ(actions, 1);
    EXPECT_FALSE(field.handleKeyDown(KeyEvent{Key::escape}));
    EXPECT_FALSE(field.handleKeyDown(KeyEvent{Key::tab}));
    field.insertText("a");
    field.handleKeyDown(KeyEvent{Key::left});
    EXPECT_EQ(changes, 1) << "moving the caret is no change";
    // A field that is not editable takes neither focus nor keys.
    field.editable = false;
    EXPECT_FALSE(field.acceptsFirstResponder());
    EXPECT_FALSE(field.handleKeyDown(KeyEvent{Key::backspace}));
    field.insertText("b");
    EXPECT_EQ(field.text(), "a");
}

TEST_F(EditableTextFieldTest, ThePressFocusesItAndTheWindowRoutesKeysToIt) {
    Window window(Rect{0, 0, 400, 300});
    auto content = std::make_shared<View>(Rect{0, 0, 400, 300});
    window.setContentView(content);
    auto field = std::make_shared<EditableTextField>(Rect{50, 100, 200, 24});
    field->setText("abcdef");
    content->addSubview(field);
    EXPECT_FALSE(window.takesKeyboard());
    EXPECT_FALSE(window.dispatchKeyEvent(KeyEvent{Key::backspace})) << "without a focused view keys are the window's";
    EXPECT_FALSE(window.dispatchTextInput("x"));

    // 4 points of inset, 6.5 a character: x = 50 + 4 + 13.5 lands nearest the boundary after 2.
    window.dispatchMouseEvent(MouseEvent{MouseEvent::Type::down, Point{67.5, 110}});
    window.dispatchMouseEvent(MouseEvent{MouseEvent::Type::up, Point{67.5, 110}});
    EXPECT_TRUE(field->isFirstResponder());
    EXPECT_EQ(field->caret(), 2u);
    EXPECT_TRUE(window.takesKeyboard());
    EXPECT_TRUE(window.dispatchTextInput("Z"));
    EXPECT_TRUE(window.dispatchKeyEvent(KeyEvent{Key::right}));
    EXPECT_TRUE(window.dispatchKeyEvent(KeyEvent{Key::backspace}));
    EXPECT_EQ(field->text(), "abZdef");

    // Taken out of the window, it has no focus any more.
    field->removeFromSuperview();
    EXPECT_FALSE(window.takesKeyboard());
}

TEST_F(EditableTextFieldTest, LongTextScrollsToKeepTheCaretInside) {
    EditableTextField field(Rect{0, 0, 100, 24});
    field.setText(std::string(40, 'w'));  // 260 points in a 92-point room
    EXPECT_LE(field.caretX(), 96);
    EXPECT_GE(field.caretX(), 4);
    field.handleKeyDown(KeyEvent{Key::home});
    EXPECT_EQ(field.caretX(), 4);

    // Drawn: the text clipped to the field, the caret only while focused, the placeholder when empty.
    Window window(Rect{0, 0, 100, 24});
    auto shared = std::make_shared<EditableTextField>(Rect{0, 0, 100, 24});
    window.setContentView(shared);
    shared->placeholder = "Name";
    RecordingCanvas canvas(Rect{0, 0, 100, 24});
    drawViewTree(*shared, canvas);
    const auto* placeholder = canvas.findText("Name");
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->color, shared->placeholderColor);
    shared->setText("hello");
    window.makeFirstResponder(shared);
    RecordingCanvas focused(Rect{0, 0, 100, 24});
    drawViewTree(*shared, focused);
    ASSERT_NE(focused.findText("hello"), nullptr);
    EXPECT_EQ(focused.findText("hello")->clip, (Rect{4, 0, 92, 24}));
    // The caret: one point wide, after the five characters.
    bool caret = false;
    for (const auto& op : focused.operations) {
        if (op.kind == RecordingCanvas::Operation::Kind::fill && op.rect.width == 1 && op.rect.x == 37) caret = true;
    }
    EXPECT_TRUE(caret);
}

}  // namespace
}  // namespace corvessa::platform
