#pragma once
// A table of text rows under a header of column titles, shown in a ScrollView: columns with
// their widths, alternating row colours, a selection of many rows (a click selects one row,
// Ctrl+click toggles a row, Shift+click extends from the last clicked row), a double-click
// action, wheel scrolling, and a callback when rows are dragged out. With the keyboard focus it
// answers the keys of a file list: arrows (with Shift, extending), Home, End, Page Up and Page
// Down move the selection and scroll it into view, Ctrl+A selects every row, typed letters
// select the next row whose name begins with them, and Return on one row runs the double-click
// action. Rows come from a data source read by reloadData. Main queue only.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ScrollView.h"
#include "platform/Text.h"
#include "platform/ViewModel.h"

namespace corvessa::platform {

struct TableColumn {
    std::string identifier;
    std::string title;
    double width = 100;
    double minWidth = 20;
};

// The selection rules of a table, apart from any view: which rows a click selects.
class TableSelection {
public:
    const std::set<size_t>& rows() const { return rows_; }
    // A press on a row with the modifiers held (ModifierFlags): alone it selects that row only;
    // with Ctrl it adds or removes the row; with Shift it selects from the anchor (the last row
    // clicked alone or with Ctrl) to this one, on top of what was selected when the anchor was
    // set. Answers whether the selection changed.
    bool click(size_t row, unsigned modifiers);
    // A press below the rows: a plain one clears the selection.
    bool clickOutside(unsigned modifiers);
    // Replaces the selection (extend: adds to it); the anchor moves to the last row given.
    bool select(const std::set<size_t>& rows, bool extend);
    // The keyboard's move to a row: alone it selects that row only; extending, it selects from
    // the anchor to the row on top of what was selected when the anchor was set (as Shift+click).
    bool moveTo(size_t row, bool extend);
    bool clear();
    // Drops rows at or past the count (after the data shrank).
    bool limit(size_t count);
    std::optional<size_t> anchor() const { return anchor_; }
    // The row the last click or key moved to: where the next arrow key starts.
    std::optional<size_t> lead() const { return lead_; }

private:
    std::set<size_t> rows_;
    std::set<size_t> base_;
    std::optional<size_t> anchor_;
    std::optional<size_t> lead_;
};

class TableView;

// The column titles. Dragging a column's right edge (within kEdgeGrip of it) sets its width.
class TableHeaderView : public View {
public:
    static constexpr double kHeight = 24;
    static constexpr double kEdgeGrip = 4;
    explicit TableHeaderView(TableView& table);
    void draw(Canvas& canvas) override;
    void scrollWheel(const MouseEvent& event) override;
    void mouseDown(const MouseEvent& event) override;
    void mouseDragged(const MouseEvent& event) override;
    void mouseUp(const MouseEvent& event) override;

private:
    TableView& table_;
    struct Resize {
        size_t column;
        double startX;
        double startWidth;
    };
    std::optional<Resize> resize_;
};

class TableView : public View, public ScrollableDocument {
public:
    static constexpr double kDefaultRowHeight = 20;
    static constexpr double kCellInset = 5;
    // How far the pointer moves with the button held on a row before it counts as a drag.
    static constexpr double kDragDistance = 4;

    explicit TableView(Rect frame = {});

    // ----- columns
    void addColumn(TableColumn column);
    const std::vector<TableColumn>& columns() const { return columns_; }
    // The column's index, or none.
    std::optional<size_t> columnIndex(const std::string& identifier) const;
    void setColumnTitle(size_t index, std::string title);
    // Widths below a column's minimum take the minimum.
    void setColumnWidth(size_t index, double width);

    // ----- data
    std::function<size_t()> numberOfRows;
    // The text of a cell by column identifier and row.
    std::function<std::string(const std::string& column, size_t row)> cellText;
    // Reads the number of rows again and redraws; selected rows past the end are dropped.
    void reloadData();
    size_t rowCount() const { return rowCount_; }

    // ----- look
    double rowHeight = kDefaultRowHeight;
    Font font = Font::system(13);
    Color textColor{0, 0, 0, 1};
    Color selectedTextColor{1, 1, 1, 1};
    bool usesAlternatingRowBackgroundColors = true;
    Color rowColor{1, 1, 1, 1};
    Color alternateRowColor = Color::rgb8(244, 245, 245);
    Color selectionColor = Color::rgb8(10, 100, 220);
    Color inactiveSelectionColor = Color::rgb8(210, 210, 210);
    LineBreak cellLineBreak = LineBreak::truncateMiddle;
    std::shared_ptr<View> headerView() const override { return header_; }

    // ----- selection
    bool allowsMultipleSelection = true;
    const std::set<size_t>& selectedRowIndexes() const { return selection_.rows(); }
    // The last row selected (-1: none).
    long selectedRow() const;
    void selectRowIndexes(const std::set<size_t>& rows, bool extend);
    void deselectAll();
    // Runs when a person (or selectRowIndexes) changed the selection.
    std::function<void()> onSelectionChange;
    // The row of the last press (-1: none, or below the rows); the double action reads it.
    long clickedRow() const { return clickedRow_; }
    // A double-click on the table, or Return or Enter with one row selected (then the clicked
    // row is that one).
    std::function<void()> doubleAction;
    // Rows whose first cell gets a folder sign of the table's own drawing before its text, for
    // machines where no font has one (none: no row).
    std::function<bool(size_t row)> drawsFolderSign;
    static constexpr double kFolderSignWidth = 20;
    // The text typed letters are matched against (none: the first column's cell text).
    std::function<std::string(size_t row)> typeSelectString;
    // Letters typed further apart than this start a new search.
    static constexpr std::chrono::milliseconds kTypeSelectPause{1000};
    // The clock of typing (tests set their own).
    std::function<std::chrono::steady_clock::time_point()> typingClock = [] { return std::chrono::steady_clock::now(); };

    // ----- dragging rows out
    // The pointer moved far enough with the button held on a row: the rows being dragged (the
    // selection when the row is in it, else that row alone, which becomes the selection) and
    // where the pointer is (window coordinates). True takes the drag: the moves and the release
    // that follow go to the two callbacks below.
    std::function<bool(const std::vector<size_t>& rows, Point windowLocation)> onRowDragStart;
    std::function<void(Point windowLocation)> onRowDragMove;
    std::function<void(Point windowLocation)> onRowDragEnd;

    // ----- geometry
    // The row under a point in window coordinates, within the visible part of the rows.
    std::optional<size_t> rowAtPoint(Point windowPoint) const;
    // A row's rectangle in the table's coordinates.
    Rect rectOfRow(size_t row) const;
    // The column under an x in the table's coordinates.
    std::optional<size_t> columnAtX(double x) const;
    void scrollRowToVisible(size_t row);

    // ScrollableDocument.
    Size documentSize(Size visible) const override;

    bool acceptsFirstResponder() const override { return true; }
    void focusChanged(bool focused) override;
    // The selection keys; Tab, Backspace and the rest go on to the views around.
    bool handleKeyDown(const KeyEvent& event) override;
    // Typed text selects by name.
    void insertText(const std::string& text) override;
    void draw(Canvas& canvas) override;
    void mouseDown(const MouseEvent& event) override;
    void mouseDragged(const MouseEvent& event) override;
    void mouseUp(const MouseEvent& event) override;
    void scrollWheel(const MouseEvent& event) override;

private:
    void selectionChanged();
    void sizeChanged();
    // Visible part of the table in its own coordinates (all of it outside a scroll view).
    Rect visibleRect() const;
    std::optional<size_t> rowAtLocal(Point local) const;
    // Moves the keyboard's selection to a row (clamped to the rows) and shows it.
    void moveSelection(long row, bool extend);
    // Rows a Page key moves: one less than fill the visible part, at least one.
    long rowsPerPage() const;
    std::string typeSelectText(size_t row) const;
    // The folder sign's shape, its left edge at `left` (vertically its middle).
    void drawFolderSign(Canvas& canvas, Point left, bool onSelection);

    std::vector<TableColumn> columns_;
    std::shared_ptr<TableHeaderView> header_;
    size_t rowCount_ = 0;
    TableSelection selection_;
    long clickedRow_ = -1;
    // The press under way.
    struct Press {
        Point start;
        std::optional<size_t> row;
        unsigned modifiers = 0;
        // A plain press on a selected row keeps the selection (it may be dragged) and selects
        // the row alone only when released without a drag.
        bool selectOnRelease = false;
        bool dragging = false;
    };
    std::optional<Press> press_;
    std::string typed_;
    std::chrono::steady_clock::time_point lastTyped_;
};

}  // namespace corvessa::platform
