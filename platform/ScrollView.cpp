#include "platform/ScrollView.h"

#include <algorithm>

#include "platform/Canvas.h"

namespace corvessa::platform {

// Clips what it holds to its bounds.
class ScrollView::Clip : public View {
public:
    Clip() { layer().masksToBounds = true; }
};

// The indicators over the document: a thumb whose length and place show the visible part.
class ScrollView::Indicators : public View {
public:
    explicit Indicators(ScrollView& owner) : owner_(owner) {}
    void draw(Canvas& canvas) override {
        auto document = owner_.documentView();
        if (!document) return;
        Rect clip = owner_.clipFrame();
        Size size{document->frame().width, document->frame().height};
        Color thumb{0, 0, 0, 0.35};
        Point offset = owner_.contentOffset();
        if (size.height > clip.height + 0.5) {
            double length = std::max(clip.height * clip.height / size.height, 20.0);
            double travel = clip.height - length;
            double top = clip.maxY() - travel * offset.y / (size.height - clip.height);
            canvas.fillRoundedRect(Rect{clip.maxX() - kIndicatorWidth - 1, top - length, kIndicatorWidth, length},
                                   kIndicatorWidth / 2, thumb);
        }
        if (size.width > clip.width + 0.5) {
            double length = std::max(clip.width * clip.width / size.width, 20.0);
            double travel = clip.width - length;
            double left = clip.x + travel * offset.x / (size.width - clip.width);
            canvas.fillRoundedRect(Rect{left, clip.y + 1, length, kIndicatorWidth}, kIndicatorWidth / 2, thumb);
        }
    }

private:
    ScrollView& owner_;
};

ScrollView::ScrollView(Rect frame) : View(frame) {
    setAcceptsMouse(true);
    clip_ = std::make_shared<Clip>();
    headerClip_ = std::make_shared<Clip>();
    indicators_ = std::make_shared<Indicators>(*this);
    addSubview(clip_);
    addSubview(headerClip_);
    addSubview(indicators_);
}

ScrollView* enclosingScrollView(const View& view) {
    for (View* at = view.superview(); at; at = at->superview()) {
        if (auto* scroll = dynamic_cast<ScrollView*>(at)) return scroll;
    }
    return nullptr;
}

void ScrollView::setDocumentView(std::shared_ptr<View> view) {
    if (document_) document_->removeFromSuperview();
    if (header_) header_->removeFromSuperview();
    document_ = std::move(view);
    header_ = nullptr;
    if (document_) {
        clip_->addSubview(document_);
        if (auto* scrollable = dynamic_cast<ScrollableDocument*>(document_.get())) header_ = scrollable->headerView();
        if (header_) headerClip_->addSubview(header_);
    }
    offset_ = Point{};
    tile();
}

Rect ScrollView::clipFrame() const {
    double headerHeight = header_ ? header_->frame().height : 0;
    Rect area = bounds();
    return Rect{0, 0, area.width, std::max(area.height - headerHeight, 0.0)};
}

Size ScrollView::documentSizeFor(Size visible) const {
    if (!document_) return Size{};
    if (auto* scrollable = dynamic_cast<ScrollableDocument*>(document_.get())) return scrollable->documentSize(visible);
    return Size{document_->frame().width, document_->frame().height};
}

void ScrollView::tile() {
    Rect clip = clipFrame();
    clip_->setFrame(clip);
    headerClip_->setFrame(Rect{0, clip.maxY(), clip.width, bounds().height - clip.height});
    indicators_->setFrame(bounds());
    if (document_) {
        Size size = documentSizeFor(Size{clip.width, clip.height});
        Rect frame = document_->frame();
        document_->setFrame(Rect{frame.x, frame.y, size.width, size.height});
    }
    scrollTo(offset_);
    setNeedsDisplay();
}

void ScrollView::placeDocument() {
    if (!document_) return;
    Rect clip = clipFrame();
    Rect frame = document_->frame();
    // The document's top edge sits at the clip's top, moved up by the offset.
    document_->setFrame(Rect{-offset_.x, clip.height - frame.height + offset_.y, frame.width, frame.height});
    if (header_) {
        Rect header = header_->frame();
        header_->setFrame(Rect{-offset_.x, 0, frame.width, header.height});
    }
}

void ScrollView::scrollTo(Point offset) {
    Rect clip = clipFrame();
    Size size = document_ ? Size{document_->frame().width, document_->frame().height} : Size{};
    Point clamped{std::clamp(offset.x, 0.0, std::max(size.width - clip.width, 0.0)),
                  std::clamp(offset.y, 0.0, std::max(size.height - clip.height, 0.0))};
    bool moved = !(clamped == offset_);
    offset_ = clamped;
    placeDocument();
    if (moved) setNeedsDisplay();
}

void ScrollView::scrollRectToVisible(Rect rect) {
    if (!document_) return;
    Rect visible = documentVisibleRect();
    Point offset = offset_;
    double height = document_->frame().height;
    // In the offset's terms: distances down from the document's top edge.
    double top = height - rect.maxY();
    double bottom = height - rect.y;
    double visibleTop = offset.y;
    double visibleBottom = offset.y + visible.height;
    if (bottom > visibleBottom) offset.y += bottom - visibleBottom;
    if (top < offset.y || rect.height > visible.height) offset.y = std::min(offset.y, top);
    (void)visibleTop;
    if (rect.maxX() > visible.maxX()) offset.x += rect.maxX() - visible.maxX();
    if (rect.x < offset.x) offset.x = rect.x;
    scrollTo(offset);
}

Rect ScrollView::documentVisibleRect() const {
    Rect clip = clipFrame();
    double height = document_ ? document_->frame().height : 0;
    return Rect{offset_.x, height - offset_.y - clip.height, clip.width, clip.height};
}

void ScrollView::layout() {
    tile();
    View::layout();
}

void ScrollView::scrollWheel(const MouseEvent& event) {
    double down = -event.wheelLines;
    double right = event.wheelColumns;
    // On desktops without a sideways wheel, Shift turns the wheel sideways.
    if ((event.modifiers & modifierShift) && right == 0) {
        right = down;
        down = 0;
    }
    scrollTo(Point{offset_.x + right * kLineScroll, offset_.y + down * kLineScroll});
}

}  // namespace corvessa::platform
