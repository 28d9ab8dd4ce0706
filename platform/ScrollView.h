#pragma once
// A view that shows part of a larger document view and scrolls it with the wheel: a header that
// stays at the top and scrolls sideways with the document (a table's column titles), and thin
// scroll indicators that show only while the document does not fit. The model's bottom-left
// origin holds: a document taller than the view starts with its top edge showing. Main queue.
#include <memory>

#include "platform/ViewModel.h"

namespace corvessa::platform {

// A document that sizes itself for the area it is shown in, and may bring a header along.
class ScrollableDocument {
public:
    virtual ~ScrollableDocument() = default;
    // The document's size when `visible` is the area it is shown in.
    virtual Size documentSize(Size visible) const = 0;
    // A view kept above the document, as wide as it; none for no header.
    virtual std::shared_ptr<View> headerView() const { return nullptr; }
};

class ScrollView : public View {
public:
    // Points one wheel step scrolls.
    static constexpr double kLineScroll = 30;
    static constexpr double kIndicatorWidth = 6;

    explicit ScrollView(Rect frame = {});

    // The document (a ScrollableDocument sizes itself; another view keeps its own size).
    void setDocumentView(std::shared_ptr<View> view);
    std::shared_ptr<View> documentView() const { return document_; }
    std::shared_ptr<View> headerView() const { return header_; }
    // Where the document shows: its visible part in the document's coordinates.
    Rect documentVisibleRect() const;
    // The area below the header, in this view's coordinates.
    Rect clipFrame() const;

    // How far the document is scrolled: x to the right, y down from its top edge.
    Point contentOffset() const { return offset_; }
    // Scrolls as far as asked and the document allows.
    void scrollTo(Point offset);
    // Scrolls the least that shows the rectangle (document coordinates) whole, where it fits.
    void scrollRectToVisible(Rect rect);

    // Sizes the document again and keeps the offset inside it; the document calls it when its
    // size changed (reloaded rows, new columns).
    void tile();

    void layout() override;
    // Vertical lines scroll down and up, sideways ones (or vertical with Shift) left and right.
    void scrollWheel(const MouseEvent& event) override;

private:
    class Clip;
    class Indicators;
    Size documentSizeFor(Size visible) const;
    void placeDocument();

    std::shared_ptr<View> clip_;
    std::shared_ptr<View> headerClip_;
    std::shared_ptr<View> indicators_;
    std::shared_ptr<View> document_;
    std::shared_ptr<View> header_;
    Point offset_;
};

// The scroll view the view is in (its nearest ancestor that is one), or none.
ScrollView* enclosingScrollView(const View& view);

}  // namespace corvessa::platform
