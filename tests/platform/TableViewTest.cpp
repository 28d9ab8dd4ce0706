// The table's selection rules, and the table in its scroll view driven through the window model:
// clicks, double-clicks, drags of rows, the wheel, the keyboard, reloading, and what it draws.
#include "platform/TableView.h"

#include <gtest/gtest.h>

#include "platform/Canvas.h"

namespace corvessa::platform {
namespace {

constexpr unsigned kNone = 0;
constexpr unsigned kCtrl = modifierControl;
constexpr unsigned kShift = modifierShift;

TEST(TableSelectionTest, ClicksWithModifiers) {
    struct Click {
        size_t row;
        unsigned modifiers;
    };
    struct Case {
        const char* name;
        std::vector<Click> clicks;
        std::set<size_t> selected;
    };
    const std::vector<Case> cases = {
        {"a click selects that row alone", {{2, kNone}, {5, kNone}}, {5}},
        {"ctrl adds rows", {{2, kNone}, {5, kCtrl}, {7, kCtrl}}, {2, 5, 7}},
        {"ctrl on a selected row takes it out", {{2, kNone}, {5, kCtrl}, {2, kCtrl}}, {5}},
        {"shift selects from the anchor down", {{2, kNone}, {5, kShift}}, {2, 3, 4, 5}},
        {"shift selects from the anchor up", {{5, kNone}, {2, kShift}}, {2, 3, 4, 5}},
        {"a second shift replaces the first range", {{4, kNone}, {7, kShift}, {5, kShift}}, {4, 5}},
        {"shift extends from a ctrl anchor, keeping the rest", {{1, kNone}, {5, kCtrl}, {7, kShift}}, {1, 5, 6, 7}},
        {"shift without an anchor acts as a click", {{3, kShift}}, {3}},
        {"a plain click after ranges starts again", {{1, kNone}, {4, kShift}, {9, kNone}}, {9}},
    };
    for (const auto& c : cases) {
        TableSelection selection;
        for (const auto& click : c.clicks) selection.click(click.row, click.modifiers);
        EXPECT_EQ(selection.rows(), c.selected) << c.name;
    }

    TableSelection selection;
    selection.click(1, kNone);
    selection.click(6, kCtrl);
    EXPECT_FALSE(selection.clickOutside(kCtrl)) << "a modified press below the rows keeps the selection";
    EXPECT_TRUE(selection.limit(4));
    EXPECT_EQ(selection.rows(), (std::set<size_t>{1}));
    EXPECT_TRUE(selection.clickOutside(kNone));
    EXPECT_TRUE(selection.rows().empty());
    EXPECT_FALSE(selection.clickOutside(kNone));
}

// A 400 x 200 window holding a scroll view of 300 x 124 at (10, 10): a 24-point header and
// 100 points of rows, five 20-point rows at a time.
class TableViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(0.5));
        window.setContentView(content);
        window.makeKeyAndOrderFront();
        scroll->setDocumentView(table);
        content->addSubview(scroll);
        table->addColumn(TableColumn{"name", "Name", 200, 120});
        table->addColumn(TableColumn{"size", "Size", 40, 60});
        table->numberOfRows = [this] { return rows.size(); };
        table->cellText = [this](const std::string& column, size_t row) {
            return column == "name" ? rows.at(row) : std::string("1 KB");
        };
        table->onSelectionChange = [this] { ++selectionChanges; };
        for (int i = 0; i < 12; ++i) rows.push_back("row " + std::to_string(i));
        table->reloadData();
    }
    void TearDown() override { setTextMeasurer(nullptr); }

    // The middle of a visible row (0 is the first one showing) in window coordinates.
    static Point rowPoint(size_t shownRow) { return Point{60, 10 + 100 - 20 * double(shownRow) - 10}; }
    void click(Point at, unsigned modifiers = 0, int count = 1) {
        MouseEvent down{MouseEvent::Type::down, at, count};
        down.modifiers = modifiers;
        window.dispatchMouseEvent(down);
        MouseEvent up{MouseEvent::Type::up, at, count};
        window.dispatchMouseEvent(up);
    }

    Window window{Rect{0, 0, 400, 200}};
    std::shared_ptr<View> content = std::make_shared<View>(Rect{0, 0, 400, 200});
    std::shared_ptr<ScrollView> scroll = std::make_shared<ScrollView>(Rect{10, 10, 300, 124});
    std::shared_ptr<TableView> table = std::make_shared<TableView>();
    std::vector<std::string> rows;
    int selectionChanges = 0;
};

TEST_F(TableViewTest, ClicksSelectAndDoubleClickActs) {
    // Columns keep their minimum width; the document fills at least the visible area.
    EXPECT_EQ(table->columns()[1].width, 60);
    EXPECT_EQ(table->frame().width, 300);
    EXPECT_EQ(table->frame().height, 240);
    EXPECT_EQ(table->rowAtPoint(rowPoint(0)), 0u);
    EXPECT_EQ(table->rowAtPoint(Point{60, 125}), std::nullopt) << "the header is no row";

    click(rowPoint(1));
    click(rowPoint(3), modifierShift);
    EXPECT_EQ(table->selectedRowIndexes(), (std::set<size_t>{1, 2, 3}));
    EXPECT_TRUE(table->isFirstResponder());
    click(rowPoint(2), modifierControl);
    EXPECT_EQ(table->selectedRowIndexes(), (std::set<size_t>{1, 3}));
    EXPECT_EQ(selectionChanges, 3);

    long doubleClicked = -2;
    table->doubleAction = [&] { doubleClicked = table->clickedRow(); };
    click(rowPoint(4));
    click(rowPoint(4), 0, 2);
    EXPECT_EQ(doubleClicked, 4);
    EXPECT_EQ(table->selectedRowIndexes(), (std::set<size_t>{4}));

    // Fewer rows: the selection past the end goes, and the change is told.
    rows.resize(3);
    int before = selectionChanges;
    table->reloadData();
    EXPECT_TRUE(table->selectedRowIndexes().empty());
    EXPECT_EQ(selectionChanges, before + 1);
    click(rowPoint(4));
    EXPECT_EQ(table->clickedRow(), -1) << "below the rows";
}

TEST_F(TableViewTest, WheelScrollsAndRowsFollow) {
    // Twelve rows in five rows' room: 140 points to scroll, 30 a wheel step.
    MouseEvent wheel{MouseEvent::Type::wheel, rowPoint(0)};
    wheel.wheelLines = -1;
    window.dispatchMouseEvent(wheel);
    EXPECT_EQ(scroll->contentOffset(), (Point{0, 30}));
    EXPECT_EQ(table->rowAtPoint(rowPoint(0)), 2u) << "10 points below the top is now 40 down the rows";
    for (int i = 0; i < 10; ++i) window.dispatchMouseEvent(wheel);
    EXPECT_EQ(scroll->contentOffset(), (Point{0, 140}));
    EXPECT_EQ(table->rowAtPoint(rowPoint(4)), 11u);
    // Up again, past the top: the offset stops at zero.
    wheel.wheelLines = 10;
    window.dispatchMouseEvent(wheel);
    EXPECT_EQ(scroll->contentOffset(), (Point{0, 0}));
    // Sideways (Shift turns the wheel): 400 points of columns in 300 points of room.
    table->setColumnWidth(1, 200);
    wheel.wheelLines = -1;
    wheel.modifiers = modifierShift;
    window.dispatchMouseEvent(wheel);
    EXPECT_EQ(scroll->contentOffset(), (Point{30, 0}));
    EXPECT_EQ(scroll->headerView()->frame().x, -30) << "the header scrolls sideways with the rows";

    table->scrollRowToVisible(9);
    EXPECT_EQ(scroll->contentOffset().y, 100);
    EXPECT_EQ(table->rowAtPoint(rowPoint(4)), 9u);
}

TEST_F(TableViewTest, DraggingRowsReportsThemAndKeepsTheSelection) {
    std::vector<size_t> dragged;
    std::vector<Point> moves;
    std::optional<Point> ended;
    bool takeDrags = true;
    table->onRowDragStart = [&](const std::vector<size_t>& rowsDragged, Point) {
        dragged = rowsDragged;
        return takeDrags;
    };
    table->onRowDragMove = [&](Point at) { moves.push_back(at); };
    table->onRowDragEnd = [&](Point at) { ended = at; };
    auto drag = [&](Point from, Point to, unsigned modifiers = 0) {
        MouseEvent down{MouseEvent::Type::down, from};
        down.modifiers = modifiers;
        window.dispatchMouseEvent(down);
        window.dispatchMouseEvent(MouseEvent{MouseEvent::Type::dragged, Point{from.x + 2, from.y}});
        window.dispatchMouseEvent(MouseEvent{MouseEvent::Type::dragged, to});
        window.dispatchMouseEvent(MouseEvent{MouseEvent::Type::up, to});
    };

    click(rowPoint(1));
    click(rowPoint(2), modifierControl);
    // A plain press on a selected row drags the whole selection, which stays.
    drag(rowPoint(2), Point{350, 150});
    EXPECT_EQ(dragged, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(table->selectedRowIndexes(), (std::set<size_t>{1, 2}));
    EXPECT_EQ(ended, (Point{350, 150}));
    EXPECT_FALSE(moves.empty());

    // A row outside the selection is dragged alone and becomes the selection.
    drag(rowPoint(4), Point{350, 150});
    EXPECT_EQ(dragged, (std::vector<size_t>{4}));
    EXPECT_EQ(table->selectedRowIndexes(), (std::set<size_t>{4}));

    // Less than the drag distance is a click; a refused drag ends nothing.
    dragged.clear();
    ended.reset();
    takeDrags = false;
    drag(rowPoint(0), Point{rowPoint(0).x + 3, rowPoint(0).y});
    EXPECT_TRUE(dragged.empty());
    EXPECT_EQ(table->selectedRowIndexes(), (std::set<size_t>{0}));
    drag(rowPoint(1), Point{350, 150});
    EXPECT_EQ(dragged, (std::vector<size_t>{1}));
    EXPECT_FALSE(ended.has_value());
}

// Dragging a column's right edge in the header sets its width (never below its minimum); a drag
// that starts away from an edge changes nothing.
TEST_F(TableViewTest, DraggingAHeaderEdgeWidensTheColumn) {
    // The header lies over the rows' top: y 110 to 134 in the window; the columns begin at x 10,
    // so the name column's right edge is at 210 and the size column's at 270.
    struct Drag {
        double fromX, toX;
        std::vector<double> widths;
    };
    const std::vector<Drag> drags = {
        {212, 252, {240, 60}},   // grabbed 2 points off the edge
        {250, 150, {140, 60}},   // narrower
        {151, 20, {120, 60}},    // not below the minimum
        {189, 400, {120, 271}},  // the size column's edge, now at 190
        {60, 200, {120, 271}},   // in a title: nothing
    };
    for (const auto& drag : drags) {
        window.dispatchMouseEvent(MouseEvent{MouseEvent::Type::down, Point{drag.fromX, 122}});
        window.dispatchMouseEvent(MouseEvent{MouseEvent::Type::dragged, Point{(drag.fromX + drag.toX) / 2, 122}});
        window.dispatchMouseEvent(MouseEvent{MouseEvent::Type::up, Point{drag.toX, 122}});
        EXPECT_EQ(table->columns()[0].width, drag.widths[0]) << drag.fromX;
        EXPECT_EQ(table->columns()[1].width, drag.widths[1]) << drag.fromX;
    }
    EXPECT_EQ(table->frame().width, 391) << "the rows follow the columns' width";
}

TEST_F(TableViewTest, DrawsTheHeaderAndOnlyTheRowsInView) {
    click(rowPoint(1));
    RecordingCanvas canvas(Rect{0, 0, 400, 200});
    drawWindowContent(window, canvas);
    auto texts = canvas.texts();
    EXPECT_NE(canvas.findText("Name"), nullptr);
    EXPECT_NE(canvas.findText("Size"), nullptr);
    for (int row = 0; row < 12; ++row) {
        bool drawn = canvas.findText("row " + std::to_string(row)) != nullptr;
        EXPECT_EQ(drawn, row < 5) << row;
    }
    // Row 1 is selected and the table has the focus: white text on the selection colour;
    // row 3 has the alternate colour; rows sit 20 points apart from the top of the rows.
    const auto* selected = canvas.findText("row 1");
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->color, table->selectedTextColor);
    bool selectionFill = false, alternateFill = false;
    for (const auto& op : canvas.operations) {
        if (op.kind != RecordingCanvas::Operation::Kind::fill) continue;
        if (op.rect == Rect{10, 70, 300, 20} && op.color == table->selectionColor) selectionFill = true;
        if (op.rect == Rect{10, 30, 300, 20} && op.color == table->alternateRowColor) alternateFill = true;
    }
    EXPECT_TRUE(selectionFill);
    EXPECT_TRUE(alternateFill);
    EXPECT_EQ(canvas.findText("row 0")->clip, (Rect{15, 90, 190, 20}));

    // Rows that get the table's own folder sign: a shape at the cell's start, the text after it.
    table->drawsFolderSign = [](size_t row) { return row == 2; };
    RecordingCanvas signs(Rect{0, 0, 400, 200});
    drawWindowContent(window, signs);
    EXPECT_EQ(signs.findText("row 2")->clip, (Rect{35, 50, 170, 20}));
    EXPECT_EQ(signs.findText("row 0")->clip, (Rect{15, 90, 190, 20}));
    bool shape = false;
    for (const auto& op : signs.operations) {
        if (op.kind == RecordingCanvas::Operation::Kind::triangles && op.rect.x >= 15 && op.rect.maxX() <= 35 &&
            op.rect.y >= 50 && op.rect.maxY() <= 70) {
            shape = true;
        }
    }
    EXPECT_TRUE(shape);
}

// Keys through the window, the table having the focus: where the selection ends and which row
// the scroll shows at the top (twelve rows, five in view; a Page key moves four).
TEST_F(TableViewTest, KeysMoveExtendAndShowTheSelection) {
    using Key = KeyEvent::Key;
    struct Step {
        Key key;
        unsigned modifiers = 0;
        long clickShownRow = -1;  // instead of a key: a click on this visible row
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::set<size_t> selected;
        size_t topRow;
    };
    const Step clickRow2{Key::other, 0, 2};
    const std::vector<Case> cases = {
        {"down with nothing selected takes the first row", {{Key::down}}, {0}, 0},
        {"up with nothing selected takes the last row", {{Key::up}}, {11}, 7},
        {"arrows move one row and stop at the ends", {clickRow2, {Key::up}, {Key::up}, {Key::up}}, {0}, 0},
        {"down past the view scrolls", {clickRow2, {Key::down}, {Key::down}, {Key::down}}, {5}, 1},
        {"shift+down extends from the clicked row", {clickRow2, {Key::down, kShift}, {Key::down, kShift}}, {2, 3, 4}, 0},
        {"shift+up after shift+down shrinks the range", {clickRow2, {Key::down, kShift}, {Key::down, kShift},
                                                         {Key::up, kShift}}, {2, 3}, 0},
        {"shift+up extends above the clicked row", {clickRow2, {Key::up, kShift}, {Key::up, kShift}}, {0, 1, 2}, 0},
        {"a plain arrow after a range selects one row", {clickRow2, {Key::down, kShift}, {Key::down}}, {4}, 0},
        {"ctrl+click rows stay under a shift range", {clickRow2, {Key::other, kCtrl, 4}, {Key::down, kShift}}, {2, 4, 5},
         1},
        {"end takes the last row and shows it", {clickRow2, {Key::end}}, {11}, 7},
        {"home after end goes back to the top", {{Key::end}, {Key::home}}, {0}, 0},
        {"shift+end selects down to the last row", {clickRow2, {Key::end, kShift}}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 7},
        {"shift+home selects up to the first row", {clickRow2, {Key::home, kShift}}, {0, 1, 2}, 0},
        {"page down moves four rows", {clickRow2, {Key::pageDown}, {Key::pageDown}}, {10}, 6},
        {"page down stops at the last row", {{Key::end}, {Key::pageDown}}, {11}, 7},
        {"page up from the last row", {{Key::end}, {Key::pageUp}}, {7}, 7},
        {"shift+page down extends", {clickRow2, {Key::pageDown, kShift}}, {2, 3, 4, 5, 6}, 2},
    };
    for (const auto& c : cases) {
        table->deselectAll();
        scroll->scrollTo(Point{0, 0});
        window.makeFirstResponder(table);
        for (const auto& step : c.steps) {
            if (step.clickShownRow >= 0) {
                click(rowPoint(size_t(step.clickShownRow)), step.modifiers);
            } else {
                window.dispatchKeyEvent(KeyEvent{step.key, step.modifiers});
            }
        }
        EXPECT_EQ(table->selectedRowIndexes(), c.selected) << c.name;
        EXPECT_EQ(table->rowAtPoint(rowPoint(0)), c.topRow) << c.name;
    }

    // Ctrl+A selects every row; A without Ctrl is a typed letter, no shortcut.
    table->deselectAll();
    window.dispatchKeyEvent(KeyEvent{Key::other, 0, 'a'});
    EXPECT_TRUE(table->selectedRowIndexes().empty());
    int before = selectionChanges;
    window.dispatchKeyEvent(KeyEvent{Key::other, kCtrl, 'a'});
    EXPECT_EQ(table->selectedRowIndexes().size(), 12u);
    EXPECT_EQ(selectionChanges, before + 1);

    // Return on one row runs the double action with that row; on two rows, nothing.
    std::vector<long> opened;
    table->doubleAction = [&] { opened.push_back(table->clickedRow()); };
    table->selectRowIndexes({3}, false);
    window.dispatchKeyEvent(KeyEvent{Key::enter});
    table->selectRowIndexes({3, 4}, false);
    window.dispatchKeyEvent(KeyEvent{Key::enter});
    EXPECT_EQ(opened, (std::vector<long>{3}));
    // The keys of the views around it are not the table's.
    for (Key key : {Key::tab, Key::backspace, Key::escape}) EXPECT_FALSE(table->handleKeyDown(KeyEvent{key})) << int(key);
}

TEST_F(TableViewTest, TypedLettersSelectTheNextMatchingName) {
    rows = {"alpha", "Beta", "bravo", "charlie", "beta two", "delta", "echo"};
    table->reloadData();
    table->typeSelectString = [this](size_t row) { return rows.at(row); };
    auto now = std::chrono::steady_clock::time_point{};
    table->typingClock = [&] { return now; };
    window.makeFirstResponder(table);
    struct Typing {
        std::string text;
        long pauseMilliseconds;  // before the text
        size_t selected;
    };
    // Each line runs on from the one before.
    const std::vector<Typing> typing = {
        {"b", 0, 1},        // the first name beginning with b, either case
        {"b", 2000, 2},     // after a pause the same letter steps on
        {"b", 2000, 4},
        {"b", 2000, 1},     // and wraps around
        {"e", 100, 1},      // "be": the current row still matches
        {"t", 100, 1},
        {"a", 100, 1},
        {" ", 100, 4},      // a space inside a name: "beta two"
        {"t", 100, 4},
        {"x", 100, 4},      // no name begins so: the selection stays
        {"ec", 2000, 6},    // text from the input method arrives in one piece
        {" ", 2000, 6},     // a space alone starts nothing
        {"C", 2000, 3},
    };
    for (const auto& step : typing) {
        now += std::chrono::milliseconds(step.pauseMilliseconds);
        window.dispatchTextInput(step.text);
        EXPECT_EQ(table->selectedRowIndexes(), (std::set<size_t>{step.selected})) << "after \"" << step.text << "\"";
    }
}

}  // namespace
}  // namespace corvessa::platform
