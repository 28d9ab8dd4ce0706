#pragma once
// Where the views of a window draw: rectangles and pictures in window coordinates with the
// model's bottom-left origin (a screen-backed canvas flips y once, where it meets the screen).
// The recording canvas keeps what was drawn, for tests and headless windows.
#include <memory>
#include <vector>

#include "platform/VideoImage.h"
#include "platform/ViewModel.h"

namespace corvessa::platform {

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const Color&) const = default;
};

class Canvas {
public:
    virtual ~Canvas() = default;

    // The window's content area, in points.
    virtual Rect bounds() const = 0;
    virtual void fillRect(Rect rect, Color color) = 0;
    // Draws the picture scaled into rect; false when it cannot be shown.
    virtual bool drawImage(const std::shared_ptr<const VideoImage>& image, Rect rect) = 0;

    // Where the view being drawn lies in the window; views draw in their own coordinates.
    Point origin() const { return origin_; }
    void setOrigin(Point origin) { origin_ = origin; }

protected:
    Rect toWindow(Rect rect) const { return Rect{rect.x + origin_.x, rect.y + origin_.y, rect.width, rect.height}; }

private:
    Point origin_;
};

class RecordingCanvas : public Canvas {
public:
    struct Operation {
        Rect rect;  // window coordinates
        Color color;
        std::shared_ptr<const VideoImage> image;  // none for a fill
    };

    explicit RecordingCanvas(Rect bounds) : bounds_(bounds) {}
    Rect bounds() const override { return bounds_; }
    void fillRect(Rect rect, Color color) override { operations.push_back({toWindow(rect), color, nullptr}); }
    bool drawImage(const std::shared_ptr<const VideoImage>& image, Rect rect) override {
        if (!image || !acceptsImages) return false;
        operations.push_back({toWindow(rect), {}, image});
        return true;
    }

    std::vector<Operation> operations;
    bool acceptsImages = true;

private:
    Rect bounds_;
};

// Draws the view and its visible subviews, each in its own coordinates, parents first.
void drawViewTree(View& view, Canvas& canvas);

}  // namespace corvessa::platform
