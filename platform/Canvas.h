#pragma once
// Where the views of a window draw: rectangles, triangles, text and pictures in window
// coordinates with the model's bottom-left origin (a screen-backed canvas flips y once, where it
// meets the screen). The recording canvas keeps what was drawn, for tests and headless windows.
#include <memory>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "platform/VideoImage.h"
#include "platform/ViewModel.h"

namespace corvessa::platform {

// One corner of a filled triangle; colours between corners are interpolated, so a linear
// gradient is exact.
struct Vertex {
    Point position;
    Color color;
};

class Canvas {
public:
    virtual ~Canvas() = default;

    // The window's content area, in points.
    virtual Rect bounds() const = 0;
    virtual void fillRect(Rect rect, Color color) = 0;
    // Draws the picture scaled into rect; false when it cannot be shown.
    virtual bool drawImage(const std::shared_ptr<const VideoImage>& image, Rect rect) = 0;
    // Triangles, three vertices each, in the current view's coordinates.
    virtual void fillTriangles(const std::vector<Vertex>& vertices) = 0;

    // Shapes made of triangles.
    void fillRoundedRect(Rect rect, double radius, Color color);
    // A line of `width` along the inside of the rounded rectangle's edge.
    void strokeRoundedRect(Rect rect, double radius, double width, Color color);
    void fillEllipse(Rect rect, Color color);

    // One line of text in `rect` (view coordinates), vertically centred and aligned as asked;
    // text wider than the rectangle is shortened with an ellipsis as `lineBreak` says, so it
    // never reaches outside. Gives the text as drawn.
    std::string drawText(const std::string& text, const Font& font, Color color, Rect rect,
                         TextAlignment alignment = TextAlignment::left,
                         LineBreak lineBreak = LineBreak::truncateTail);

    // Drawing outside the rectangle (view coordinates) is dropped until the matching popClip;
    // clips nest by intersection.
    void pushClip(Rect rect);
    void popClip();

    // Where the view being drawn lies in the window; views draw in their own coordinates.
    Point origin() const { return origin_; }
    void setOrigin(Point origin) { origin_ = origin; }

protected:
    Rect toWindow(Rect rect) const { return Rect{rect.x + origin_.x, rect.y + origin_.y, rect.width, rect.height}; }
    Point toWindow(Point point) const { return Point{point.x + origin_.x, point.y + origin_.y}; }
    // The whole text, already fitted, as one run whose line box is `line` (window coordinates);
    // nothing outside `clip` (window coordinates) may be touched.
    virtual void drawTextRun(const std::string& text, const Font& font, Color color, Rect line, Rect clip) = 0;
    // The clip changed (window coordinates; none for the whole canvas).
    virtual void applyClip(const std::optional<Rect>& clip) { (void)clip; }
    std::optional<Rect> currentClip() const { return clips_.empty() ? std::nullopt : std::optional<Rect>(clips_.back()); }

private:
    Point origin_;
    std::vector<Rect> clips_;
};

class RecordingCanvas : public Canvas {
public:
    struct Operation {
        enum class Kind { fill, image, triangles, text };
        Rect rect;  // window coordinates: the fill, the picture's place, the triangles' bounds, the text's line box
        Color color;
        std::shared_ptr<const VideoImage> image;  // none but for a picture
        Kind kind = Kind::fill;
        std::string text;  // as drawn
        Font font;
        Rect clip;  // text: where it may draw
        size_t vertexCount = 0;
    };

    explicit RecordingCanvas(Rect bounds) : bounds_(bounds) {}
    Rect bounds() const override { return bounds_; }
    void fillRect(Rect rect, Color color) override { record(Operation::Kind::fill, toWindow(rect), color); }
    bool drawImage(const std::shared_ptr<const VideoImage>& image, Rect rect) override {
        if (!image || !acceptsImages) return false;
        record(Operation::Kind::image, toWindow(rect), {}).image = image;
        return true;
    }
    void fillTriangles(const std::vector<Vertex>& vertices) override;

    // The texts drawn, in order.
    std::vector<std::string> texts() const;
    // The text operation that drew exactly this text, or none.
    const Operation* findText(const std::string& text) const;

    std::vector<Operation> operations;
    bool acceptsImages = true;

protected:
    void drawTextRun(const std::string& text, const Font& font, Color color, Rect line, Rect clip) override;

private:
    Operation& record(Operation::Kind kind, Rect rect, Color color) {
        Operation& operation = operations.emplace_back();
        operation.kind = kind;
        operation.rect = rect;
        operation.color = color;
        return operation;
    }
    Rect bounds_;
};

// Draws the view and its visible subviews, each in its own coordinates, parents first; a view
// whose layer masks to its bounds clips its subviews.
void drawViewTree(View& view, Canvas& canvas);
// The window's content view tree, then a modal view and an open menu on top.
void drawWindowContent(Window& window, Canvas& canvas);

}  // namespace corvessa::platform
