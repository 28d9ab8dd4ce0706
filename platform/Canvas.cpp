#include "platform/Canvas.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvessa::platform {

namespace {

// Points along a rounded rectangle's outline, counter-clockwise from the bottom-left corner's
// arc; every corner gets the same number of points, so two outlines can be joined point by point.
std::vector<Point> roundedOutline(Rect rect, double radius) {
    radius = std::clamp(radius, 0.0, std::min(rect.width, rect.height) / 2);
    constexpr int kSteps = 8;
    struct Corner {
        double cx, cy, start;
    };
    const Corner corners[] = {
        {rect.x + radius, rect.y + radius, std::numbers::pi},
        {rect.maxX() - radius, rect.y + radius, 1.5 * std::numbers::pi},
        {rect.maxX() - radius, rect.maxY() - radius, 0},
        {rect.x + radius, rect.maxY() - radius, 0.5 * std::numbers::pi},
    };
    std::vector<Point> points;
    points.reserve(4 * (kSteps + 1));
    for (const auto& corner : corners) {
        for (int step = 0; step <= kSteps; ++step) {
            double angle = corner.start + 0.5 * std::numbers::pi * step / kSteps;
            points.push_back(Point{corner.cx + radius * std::cos(angle), corner.cy + radius * std::sin(angle)});
        }
    }
    return points;
}

Rect intersection(Rect a, Rect b) {
    double x = std::max(a.x, b.x);
    double y = std::max(a.y, b.y);
    double right = std::min(a.maxX(), b.maxX());
    double top = std::min(a.maxY(), b.maxY());
    return Rect{x, y, std::max(right - x, 0.0), std::max(top - y, 0.0)};
}

}  // namespace

void Canvas::fillRoundedRect(Rect rect, double radius, Color color) {
    if (rect.width <= 0 || rect.height <= 0) return;
    if (radius <= 0) {
        fillRect(rect, color);
        return;
    }
    auto outline = roundedOutline(rect, radius);
    Point centre{rect.midX(), rect.midY()};
    std::vector<Vertex> vertices;
    vertices.reserve(outline.size() * 3);
    for (size_t i = 0; i < outline.size(); ++i) {
        vertices.push_back({centre, color});
        vertices.push_back({outline[i], color});
        vertices.push_back({outline[(i + 1) % outline.size()], color});
    }
    fillTriangles(vertices);
}

void Canvas::strokeRoundedRect(Rect rect, double radius, double width, Color color) {
    if (rect.width <= 0 || rect.height <= 0 || width <= 0) return;
    auto outer = roundedOutline(rect, radius);
    auto inner = roundedOutline(rect.insetBy(width, width), std::max(radius - width, 0.0));
    std::vector<Vertex> vertices;
    vertices.reserve(outer.size() * 6);
    for (size_t i = 0; i < outer.size(); ++i) {
        size_t next = (i + 1) % outer.size();
        vertices.insert(vertices.end(), {{outer[i], color}, {outer[next], color}, {inner[i], color}});
        vertices.insert(vertices.end(), {{inner[i], color}, {outer[next], color}, {inner[next], color}});
    }
    fillTriangles(vertices);
}

void Canvas::fillEllipse(Rect rect, Color color) {
    if (rect.width <= 0 || rect.height <= 0) return;
    constexpr int kSteps = 32;
    Point centre{rect.midX(), rect.midY()};
    std::vector<Vertex> vertices;
    for (int step = 0; step < kSteps; ++step) {
        double a = 2 * std::numbers::pi * step / kSteps;
        double b = 2 * std::numbers::pi * (step + 1) / kSteps;
        vertices.push_back({centre, color});
        vertices.push_back({Point{centre.x + rect.width / 2 * std::cos(a), centre.y + rect.height / 2 * std::sin(a)}, color});
        vertices.push_back({Point{centre.x + rect.width / 2 * std::cos(b), centre.y + rect.height / 2 * std::sin(b)}, color});
    }
    fillTriangles(vertices);
}

std::string Canvas::drawText(const std::string& text, const Font& font, Color color, Rect rect,
                             TextAlignment alignment, LineBreak lineBreak) {
    if (text.empty() || rect.width <= 0 || rect.height <= 0) return {};
    std::string shown = truncatedText(text, font, rect.width, lineBreak);
    if (shown.empty()) return {};
    TextSize size = textSize(shown, font);
    double width = std::min(size.width, rect.width);
    double x = rect.x;
    if (alignment == TextAlignment::center) x = rect.x + (rect.width - width) / 2;
    if (alignment == TextAlignment::right) x = rect.maxX() - width;
    // Whole points, so glyphs land on pixels.
    Rect line{std::round(x), std::round(rect.midY() - size.height / 2), size.width, size.height};
    Rect clip = toWindow(rect);
    if (auto outer = currentClip()) clip = intersection(clip, *outer);
    drawTextRun(shown, font, color, toWindow(line), clip);
    return shown;
}

void Canvas::pushClip(Rect rect) {
    Rect clip = toWindow(rect);
    if (!clips_.empty()) clip = intersection(clip, clips_.back());
    clips_.push_back(clip);
    applyClip(clip);
}

void Canvas::popClip() {
    if (clips_.empty()) return;
    clips_.pop_back();
    applyClip(currentClip());
}

void RecordingCanvas::fillTriangles(const std::vector<Vertex>& vertices) {
    if (vertices.empty()) return;
    double left = vertices.front().position.x, right = left;
    double bottom = vertices.front().position.y, top = bottom;
    for (const auto& vertex : vertices) {
        left = std::min(left, vertex.position.x);
        right = std::max(right, vertex.position.x);
        bottom = std::min(bottom, vertex.position.y);
        top = std::max(top, vertex.position.y);
    }
    record(Operation::Kind::triangles, toWindow(Rect{left, bottom, right - left, top - bottom}), vertices.front().color)
        .vertexCount = vertices.size();
}

void RecordingCanvas::drawTextRun(const std::string& text, const Font& font, Color color, Rect line, Rect clip) {
    Operation& operation = record(Operation::Kind::text, line, color);
    operation.text = text;
    operation.font = font;
    operation.clip = clip;
}

std::vector<std::string> RecordingCanvas::texts() const {
    std::vector<std::string> found;
    for (const auto& operation : operations) {
        if (operation.kind == Operation::Kind::text) found.push_back(operation.text);
    }
    return found;
}

const RecordingCanvas::Operation* RecordingCanvas::findText(const std::string& text) const {
    for (const auto& operation : operations) {
        if (operation.kind == Operation::Kind::text && operation.text == text) return &operation;
    }
    return nullptr;
}

void drawViewTree(View& view, Canvas& canvas) {
    if (view.hidden()) return;
    Point saved = canvas.origin();
    Rect frame = view.frame();
    canvas.setOrigin(Point{saved.x + frame.x, saved.y + frame.y});
    view.draw(canvas);
    bool clips = view.layer().masksToBounds;
    if (clips) canvas.pushClip(view.bounds());
    for (const auto& subview : view.subviews()) drawViewTree(*subview, canvas);
    if (clips) canvas.popClip();
    canvas.setOrigin(saved);
}

void drawWindowContent(Window& window, Canvas& canvas) {
    if (auto content = window.contentView()) drawViewTree(*content, canvas);
    if (auto modal = window.modalView()) drawViewTree(*modal, canvas);
    if (auto menu = window.openMenu()) drawViewTree(*menu, canvas);
}

}  // namespace corvessa::platform
