#include "platform/EditableTextField.h"

#include <algorithm>
#include <cmath>

#include "platform/Canvas.h"

namespace corvessa::platform {

void EditableTextField::setText(std::string text) {
    text_ = std::move(text);
    caret_ = text_.size();
    scrollToCaret();
    setNeedsDisplay();
}

void EditableTextField::setCaret(size_t offset) {
    auto bounds = characterBoundaries(text_);
    // The boundary at or before the offset.
    auto at = std::upper_bound(bounds.begin(), bounds.end(), offset);
    caret_ = at == bounds.begin() ? 0 : *(at - 1);
    scrollToCaret();
    setNeedsDisplay();
}

double EditableTextField::widthOf(size_t bytes) const {
    return textMeasurer()->width(std::string_view(text_).substr(0, bytes), font);
}

double EditableTextField::caretX() const { return kTextInset + widthOf(caret_) - scroll_; }

void EditableTextField::scrollToCaret() {
    double room = std::max(frame().width - 2 * kTextInset, 1.0);
    double at = widthOf(caret_);
    if (at - scroll_ > room) scroll_ = at - room;
    if (at < scroll_) scroll_ = at;
    // No empty room after the text while some of it is scrolled out on the left.
    double whole = widthOf(text_.size());
    scroll_ = std::clamp(scroll_, 0.0, std::max(whole - room, 0.0));
    if (at - scroll_ > room) scroll_ = at - room;
}

void EditableTextField::changed() {
    scrollToCaret();
    setNeedsDisplay();
    if (onTextChange) onTextChange();
}

bool EditableTextField::handleKeyDown(const KeyEvent& event) {
    if (!editable) return false;
    auto bounds = characterBoundaries(text_);
    auto index = size_t(std::lower_bound(bounds.begin(), bounds.end(), caret_) - bounds.begin());
    switch (event.key) {
        case KeyEvent::Key::left:
            if (index > 0) setCaret(bounds[index - 1]);
            return true;
        case KeyEvent::Key::right:
            if (index + 1 < bounds.size()) setCaret(bounds[index + 1]);
            return true;
        case KeyEvent::Key::home:
        case KeyEvent::Key::up:
            setCaret(0);
            return true;
        case KeyEvent::Key::end:
        case KeyEvent::Key::down:
            setCaret(text_.size());
            return true;
        case KeyEvent::Key::backspace:
            if (index > 0) {
                size_t from = bounds[index - 1];
                text_.erase(from, caret_ - from);
                caret_ = from;
                changed();
            }
            return true;
        case KeyEvent::Key::deleteForward:
            if (index + 1 < bounds.size()) {
                text_.erase(caret_, bounds[index + 1] - caret_);
                changed();
            }
            return true;
        case KeyEvent::Key::enter:
            performClick();
            return true;
        case KeyEvent::Key::space:
        case KeyEvent::Key::other:
            // The character itself arrives as typed text.
            return true;
        case KeyEvent::Key::escape:
        case KeyEvent::Key::tab:
        case KeyEvent::Key::pageUp:
        case KeyEvent::Key::pageDown:
            return false;
    }
    return false;
}

void EditableTextField::insertText(const std::string& text) {
    if (!editable || text.empty()) return;
    // One line: line breaks in pasted or composed text are dropped.
    std::string line;
    for (char c : text) {
        if (c != '\n' && c != '\r') line.push_back(c);
    }
    text_.insert(caret_, line);
    caret_ += line.size();
    changed();
}

void EditableTextField::focusChanged(bool focused) {
    (void)focused;
    setNeedsDisplay();
}

void EditableTextField::mouseDown(const MouseEvent& event) {
    if (!acceptsFirstResponder()) return;
    // The caret goes to the character boundary nearest the press.
    double x = convertFromWindow(event.location).x - kTextInset + scroll_;
    size_t best = 0;
    double distance = INFINITY;
    for (size_t offset : characterBoundaries(text_)) {
        double gap = std::fabs(widthOf(offset) - x);
        if (gap < distance) {
            distance = gap;
            best = offset;
        }
    }
    setCaret(best);
}

void EditableTextField::draw(Canvas& canvas) {
    View::draw(canvas);
    Rect area = bounds();
    bool focused = isFirstResponder();
    canvas.fillRect(area, backgroundColor);
    canvas.strokeRoundedRect(area, 0, focused ? 2 : 1, focused ? focusColor : borderColor);
    Rect inside = area.insetBy(kTextInset, 0);
    canvas.pushClip(inside);
    if (text_.empty()) {
        canvas.drawText(placeholder, font, placeholderColor, inside);
    } else {
        // Drawn whole and moved left by the scroll, the clip keeps it inside the field.
        double whole = std::ceil(widthOf(text_.size())) + 2;
        canvas.drawText(text_, font, textColor, Rect{inside.x - scroll_, 0, std::max(whole, inside.width), area.height});
    }
    if (focused) {
        double lineHeight = textMeasurer()->lineHeight(font);
        double x = std::round(caretX());
        canvas.fillRect(Rect{x, std::round(area.midY() - lineHeight / 2), 1, std::round(lineHeight)}, textColor);
    }
    canvas.popClip();
}

}  // namespace corvessa::platform
