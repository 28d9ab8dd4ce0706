#pragma once
// A one-line text field a person types into: it takes the keyboard focus when pressed, shows a
// caret, takes typed text from the input method, edits with Backspace, Delete, the arrows, Home
// and End, and runs its action on Return. Text wider than the field scrolls to keep the caret in
// view. Main queue only.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/Controls.h"

namespace corvessa::platform {

class EditableTextField : public Control {
public:
    static constexpr double kTextInset = 4;

    explicit EditableTextField(Rect frame = {}) : Control(frame) {}

    const std::string& text() const { return text_; }
    // Replaces the text; the caret goes to its end.
    void setText(std::string text);
    // Shown in a lighter colour while the field is empty.
    std::string placeholder;
    Font font = Font::system(13);
    Color textColor{0, 0, 0, 1};
    Color placeholderColor{0, 0, 0, 0.35};
    Color backgroundColor{1, 1, 1, 1};
    Color borderColor = Color::rgb8(190, 190, 190);
    Color focusColor = Color::rgb8(10, 100, 220);
    // A field that is not editable shows its text and takes no focus.
    bool editable = true;
    // Runs after every change a person makes to the text.
    std::function<void()> onTextChange;

    // The caret as a byte offset into the text, always on a character boundary.
    size_t caret() const { return caret_; }
    void setCaret(size_t offset);
    // The caret's x in the field's coordinates as last laid out.
    double caretX() const;

    // The editing keys; Return runs the action. True for the keys the field uses.
    bool handleKeyDown(const KeyEvent& event) override;
    void insertText(const std::string& text) override;
    bool acceptsFirstResponder() const override { return editable && enabled(); }
    void focusChanged(bool focused) override;

    void mouseDown(const MouseEvent& event) override;
    void draw(Canvas& canvas) override;
    std::optional<SystemCursor> cursor() const override { return SystemCursor::iBeam; }

private:
    double widthOf(size_t bytes) const;
    // Keeps the caret inside the visible part of the field.
    void scrollToCaret();
    void changed();

    std::string text_;
    size_t caret_ = 0;
    double scroll_ = 0;  // how far the text is moved left
};

}  // namespace corvessa::platform
