#include "platform/TableView.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/Canvas.h"

namespace corvessa::platform {

// ----- selection rules ---------------------------------------------------------------------

bool TableSelection::click(size_t row, unsigned modifiers) {
    std::set<size_t> before = rows_;
    lead_ = row;
    if ((modifiers & modifierShift) && anchor_) {
        rows_ = base_;
        for (size_t at = std::min(row, *anchor_); at <= std::max(row, *anchor_); ++at) rows_.insert(at);
    } else if (modifiers & modifierControl) {
        if (!rows_.erase(row)) rows_.insert(row);
        anchor_ = row;
        base_ = rows_;
    } else {
        rows_ = {row};
        anchor_ = row;
        base_ = {};
    }
    return rows_ != before;
}

bool TableSelection::clickOutside(unsigned modifiers) {
    if (modifiers & (modifierShift | modifierControl)) return false;
    return clear();
}

bool TableSelection::select(const std::set<size_t>& rows, bool extend) {
    std::set<size_t> before = rows_;
    if (!extend) rows_.clear();
    rows_.insert(rows.begin(), rows.end());
    if (!rows.empty()) anchor_ = lead_ = *rows.rbegin();
    base_ = rows_;
    return rows_ != before;
}

bool TableSelection::moveTo(size_t row, bool extend) {
    if (!extend || !anchor_) return click(row, 0);
    return click(row, modifierShift);
}

bool TableSelection::clear() {
    bool had = !rows_.empty();
    rows_.clear();
    base_.clear();
    anchor_.reset();
    lead_.reset();
    return had;
}

bool TableSelection::limit(size_t count) {
    bool changed = false;
    while (!rows_.empty() && *rows_.rbegin() >= count) {
        rows_.erase(std::prev(rows_.end()));
        changed = true;
    }
    while (!base_.empty() && *base_.rbegin() >= count) base_.erase(std::prev(base_.end()));
    if (anchor_ && *anchor_ >= count) anchor_.reset();
    if (lead_ && *lead_ >= count) lead_.reset();
    return changed;
}

// ----- header ------------------------------------------------------------------------------

TableHeaderView::TableHeaderView(TableView& table) : View(Rect{0, 0, 0, kHeight}), table_(table) {
    // Presses on the titles stay here (columns do not sort).
    setAcceptsMouse(true);
}

void TableHeaderView::draw(Canvas& canvas) {
    Rect area = bounds();
    canvas.fillRect(area, Color::rgb8(246, 246, 246));
    canvas.fillRect(Rect{0, 0, area.width, 1}, Color::rgb8(200, 200, 200));
    Font titleFont = Font::system(12);
    double x = 0;
    for (const auto& column : table_.columns()) {
        Rect cell{x + TableView::kCellInset, 1, std::max(column.width - 2 * TableView::kCellInset, 0.0), area.height - 1};
        canvas.drawText(column.title, titleFont, Color::rgb8(60, 60, 60), cell);
        x += column.width;
        canvas.fillRect(Rect{x - 1, 4, 1, area.height - 8}, Color::rgb8(210, 210, 210));
    }
}

void TableHeaderView::scrollWheel(const MouseEvent& event) {
    if (auto* scroll = enclosingScrollView(*this)) scroll->scrollWheel(event);
}

void TableHeaderView::mouseDown(const MouseEvent& event) {
    resize_.reset();
    double x = convertFromWindow(event.location).x;
    double edge = 0;
    const auto& columns = table_.columns();
    for (size_t index = 0; index < columns.size(); ++index) {
        edge += columns[index].width;
        if (std::fabs(x - edge) <= kEdgeGrip) {
            resize_ = Resize{index, event.location.x, columns[index].width};
            return;
        }
    }
}

void TableHeaderView::mouseDragged(const MouseEvent& event) {
    if (!resize_) return;
    table_.setColumnWidth(resize_->column, resize_->startWidth + (event.location.x - resize_->startX));
    setNeedsDisplay();
}

void TableHeaderView::mouseUp(const MouseEvent& event) {
    mouseDragged(event);
    resize_.reset();
}

// ----- table -------------------------------------------------------------------------------

TableView::TableView(Rect frame) : View(frame) {
    setAcceptsMouse(true);
    setOpaque(true);
    header_ = std::make_shared<TableHeaderView>(*this);
}

void TableView::addColumn(TableColumn column) {
    column.width = std::max(column.width, column.minWidth);
    columns_.push_back(std::move(column));
    sizeChanged();
}

std::optional<size_t> TableView::columnIndex(const std::string& identifier) const {
    for (size_t index = 0; index < columns_.size(); ++index) {
        if (columns_[index].identifier == identifier) return index;
    }
    return std::nullopt;
}

void TableView::setColumnTitle(size_t index, std::string title) {
    if (index >= columns_.size()) return;
    columns_[index].title = std::move(title);
    header_->setNeedsDisplay();
}

void TableView::setColumnWidth(size_t index, double width) {
    if (index >= columns_.size()) return;
    columns_[index].width = std::max(width, columns_[index].minWidth);
    sizeChanged();
}

void TableView::reloadData() {
    rowCount_ = numberOfRows ? numberOfRows() : 0;
    if (clickedRow_ >= long(rowCount_)) clickedRow_ = -1;
    bool trimmed = selection_.limit(rowCount_);
    sizeChanged();
    if (trimmed) selectionChanged();
}

void TableView::sizeChanged() {
    if (auto* scroll = enclosingScrollView(*this)) {
        scroll->tile();
    } else {
        Size size = documentSize(Size{frame().width, 0});
        Rect current = frame();
        setFrame(Rect{current.x, current.y, size.width, size.height});
    }
    setNeedsDisplay();
}

Size TableView::documentSize(Size visible) const {
    double width = 0;
    for (const auto& column : columns_) width += column.width;
    header_->setFrame(Rect{header_->frame().x, 0, std::max(width, visible.width), TableHeaderView::kHeight});
    // At least the visible area, so the alternating rows and the empty space below fill it.
    return Size{std::max(width, visible.width), std::max(rowCount_ * rowHeight, visible.height)};
}

long TableView::selectedRow() const {
    auto anchor = selection_.anchor();
    if (anchor && selection_.rows().count(*anchor)) return long(*anchor);
    return selection_.rows().empty() ? -1 : long(*selection_.rows().rbegin());
}

void TableView::selectRowIndexes(const std::set<size_t>& rows, bool extend) {
    std::set<size_t> inRange;
    for (size_t row : rows) {
        if (row < rowCount_) inRange.insert(row);
    }
    if (!allowsMultipleSelection && inRange.size() > 1) inRange = {*inRange.rbegin()};
    if (selection_.select(inRange, extend && allowsMultipleSelection)) selectionChanged();
}

void TableView::deselectAll() {
    if (selection_.clear()) selectionChanged();
}

void TableView::selectionChanged() {
    setNeedsDisplay();
    if (onSelectionChange) onSelectionChange();
}

Rect TableView::rectOfRow(size_t row) const {
    return Rect{0, frame().height - double(row + 1) * rowHeight, frame().width, rowHeight};
}

std::optional<size_t> TableView::columnAtX(double x) const {
    double left = 0;
    for (size_t index = 0; index < columns_.size(); ++index) {
        if (x >= left && x < left + columns_[index].width) return index;
        left += columns_[index].width;
    }
    return std::nullopt;
}

Rect TableView::visibleRect() const {
    if (auto* scroll = enclosingScrollView(*this)) return scroll->documentVisibleRect();
    return bounds();
}

std::optional<size_t> TableView::rowAtLocal(Point local) const {
    if (!bounds().contains(local) || rowHeight <= 0) return std::nullopt;
    double fromTop = frame().height - local.y;
    auto row = size_t(std::floor(fromTop / rowHeight));
    if (row >= rowCount_) return std::nullopt;
    return row;
}

std::optional<size_t> TableView::rowAtPoint(Point windowPoint) const {
    Point local = convertFromWindow(windowPoint);
    if (!visibleRect().contains(local)) return std::nullopt;
    return rowAtLocal(local);
}

void TableView::scrollRowToVisible(size_t row) {
    if (row >= rowCount_) return;
    if (auto* scroll = enclosingScrollView(*this)) scroll->scrollRectToVisible(rectOfRow(row));
}

void TableView::focusChanged(bool focused) {
    (void)focused;
    setNeedsDisplay();
}

void TableView::draw(Canvas& canvas) {
    View::draw(canvas);
    Rect visible = visibleRect();
    double height = frame().height;
    // Only the rows in view: a folder may hold thousands.
    size_t first = size_t(std::max(0.0, std::floor((height - visible.maxY()) / rowHeight)));
    size_t last = size_t(std::max(0.0, std::ceil((height - visible.y) / rowHeight)));
    canvas.fillRect(visible, rowColor);
    bool focused = isFirstResponder();
    Window* shown = window();
    bool active = focused && (!shown || shown->isKey());
    for (size_t row = first; row < last; ++row) {
        Rect line = rectOfRow(row);
        bool selected = selection_.rows().count(row) && row < rowCount_;
        if (selected) {
            canvas.fillRect(line, active ? selectionColor : inactiveSelectionColor);
        } else if (usesAlternatingRowBackgroundColors && row % 2 == 1) {
            canvas.fillRect(line, alternateRowColor);
        }
        if (row >= rowCount_ || !cellText) continue;
        double x = 0;
        bool first = true;
        for (const auto& column : columns_) {
            Rect cell{x + kCellInset, line.y, std::max(column.width - 2 * kCellInset, 0.0), line.height};
            x += column.width;
            if (first && drawsFolderSign && drawsFolderSign(row) && cell.width > kFolderSignWidth) {
                drawFolderSign(canvas, Point{cell.x, line.y + line.height / 2}, selected && active);
                cell.x += kFolderSignWidth;
                cell.width -= kFolderSignWidth;
            }
            first = false;
            if (cell.maxX() < visible.x || cell.x > visible.maxX()) continue;
            std::string text = cellText(column.identifier, row);
            if (text.empty()) continue;
            canvas.drawText(text, font, selected && active ? selectedTextColor : textColor, cell, TextAlignment::left,
                            cellLineBreak);
        }
    }
}

void TableView::drawFolderSign(Canvas& canvas, Point left, bool onSelection) {
    // A folder: a tab over the left of a wider body, 14 x 10 points, in the row's middle.
    Color tint = onSelection ? selectedTextColor : Color::rgb8(90, 150, 220);
    canvas.fillRoundedRect(Rect{left.x, left.y - 5, 14, 9}, 1.5, tint);
    canvas.fillRoundedRect(Rect{left.x, left.y + 3, 6, 2.5}, 1, tint);
}

void TableView::mouseDown(const MouseEvent& event) {
    Point local = convertFromWindow(event.location);
    auto row = rowAtLocal(local);
    clickedRow_ = row ? long(*row) : -1;
    press_ = Press{event.location, row, event.modifiers};
    unsigned modifiers = allowsMultipleSelection ? event.modifiers : 0;
    if (event.clickCount >= 2) {
        if (row && !selection_.rows().count(*row)) {
            if (selection_.click(*row, 0)) selectionChanged();
        }
        press_.reset();
        if (doubleAction) doubleAction();
        return;
    }
    if (!row) {
        if (selection_.clickOutside(modifiers)) selectionChanged();
        return;
    }
    bool plain = (modifiers & (modifierShift | modifierControl)) == 0;
    if (plain && selection_.rows().count(*row)) {
        press_->selectOnRelease = true;
        return;
    }
    if (selection_.click(*row, modifiers)) selectionChanged();
}

void TableView::mouseDragged(const MouseEvent& event) {
    if (!press_) return;
    if (press_->dragging) {
        if (onRowDragMove) onRowDragMove(event.location);
        return;
    }
    if (!press_->row || !onRowDragStart) return;
    double dx = event.location.x - press_->start.x;
    double dy = event.location.y - press_->start.y;
    if (std::hypot(dx, dy) < kDragDistance) return;
    size_t row = *press_->row;
    // A row outside the selection is dragged alone and becomes the selection (Ctrl may just
    // have taken it out).
    if (!selection_.rows().count(row)) {
        if (selection_.click(row, 0)) selectionChanged();
    }
    std::vector<size_t> rows(selection_.rows().begin(), selection_.rows().end());
    press_->selectOnRelease = false;
    if (onRowDragStart(rows, press_->start)) {
        press_->dragging = true;
        if (onRowDragMove) onRowDragMove(event.location);
    } else {
        // Refused: this press drags nothing more.
        press_->row.reset();
    }
}

void TableView::mouseUp(const MouseEvent& event) {
    if (!press_) return;
    Press press = *press_;
    press_.reset();
    if (press.dragging) {
        if (onRowDragEnd) onRowDragEnd(event.location);
        return;
    }
    if (press.selectOnRelease && press.row) {
        if (selection_.click(*press.row, 0)) selectionChanged();
    }
}

void TableView::scrollWheel(const MouseEvent& event) {
    if (auto* scroll = enclosingScrollView(*this)) scroll->scrollWheel(event);
}

// ----- keyboard ----------------------------------------------------------------------------

long TableView::rowsPerPage() const {
    if (rowHeight <= 0) return 1;
    return std::max(long(std::floor(visibleRect().height / rowHeight)) - 1, 1L);
}

void TableView::moveSelection(long row, bool extend) {
    if (rowCount_ == 0) return;
    auto target = size_t(std::clamp(row, 0L, long(rowCount_) - 1));
    if (selection_.moveTo(target, extend && allowsMultipleSelection)) selectionChanged();
    scrollRowToVisible(target);
}

bool TableView::handleKeyDown(const KeyEvent& event) {
    bool shift = (event.modifiers & modifierShift) != 0;
    bool control = (event.modifiers & modifierControl) != 0;
    auto lead = selection_.lead();
    long last = long(rowCount_) - 1;
    switch (event.key) {
        case KeyEvent::Key::up:
            moveSelection(lead ? long(*lead) - 1 : last, shift);
            return true;
        case KeyEvent::Key::down:
            moveSelection(lead ? long(*lead) + 1 : 0, shift);
            return true;
        case KeyEvent::Key::home:
            moveSelection(0, shift);
            return true;
        case KeyEvent::Key::end:
            moveSelection(last, shift);
            return true;
        case KeyEvent::Key::pageUp:
            moveSelection(lead ? long(*lead) - rowsPerPage() : 0, shift);
            return true;
        case KeyEvent::Key::pageDown:
            moveSelection(lead ? long(*lead) + rowsPerPage() : std::min(rowsPerPage(), last), shift);
            return true;
        case KeyEvent::Key::enter:
            if (selection_.rows().size() == 1) {
                clickedRow_ = long(*selection_.rows().begin());
                if (doubleAction) doubleAction();
            }
            return true;
        case KeyEvent::Key::other:
            if (control && event.letter == 'a') {
                if (!allowsMultipleSelection || rowCount_ == 0) return true;
                std::set<size_t> all;
                for (size_t row = 0; row < rowCount_; ++row) all.insert(all.end(), row);
                selectRowIndexes(all, false);
                return true;
            }
            return false;
        default:
            return false;
    }
}

std::string TableView::typeSelectText(size_t row) const {
    if (typeSelectString) return typeSelectString(row);
    if (columns_.empty() || !cellText) return {};
    return cellText(columns_.front().identifier, row);
}

namespace {

// Whether `text` begins with `prefix`, ASCII letters in either case.
bool beginsWithFolded(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        auto a = static_cast<unsigned char>(text[i]);
        auto b = static_cast<unsigned char>(prefix[i]);
        if (a < 0x80 && b < 0x80 ? std::tolower(a) != std::tolower(b) : a != b) return false;
    }
    return true;
}

}  // namespace

void TableView::insertText(const std::string& text) {
    if (text.empty() || rowCount_ == 0) return;
    auto now = typingClock();
    if (typed_.empty() || now - lastTyped_ > kTypeSelectPause) typed_.clear();
    lastTyped_ = now;
    // A space starts no search: alone it is no name's beginning.
    if (typed_.empty() && text == " ") return;
    typed_ += text;
    // A first letter looks past the current row (pressing it again steps through the names that
    // begin with it); more letters first try the current row itself.
    auto lead = selection_.lead();
    size_t start = lead ? *lead + (typed_.size() == text.size() ? 1 : 0) : 0;
    for (size_t step = 0; step < rowCount_; ++step) {
        size_t row = (start + step) % rowCount_;
        if (!beginsWithFolded(typeSelectText(row), typed_)) continue;
        moveSelection(long(row), false);
        return;
    }
}

}  // namespace corvessa::platform
