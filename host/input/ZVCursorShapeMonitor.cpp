#include "host/input/ZVCursorShapeMonitor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

namespace corvessa {

namespace {

constexpr int kSide = 16;
constexpr double kHotSpotTolerance = 0.08;
constexpr int kMostDistance = 3072;

}  // namespace

std::optional<ZVCursorSignature> cursorSignature(const platform::CursorImage& image) {
    if (image.width <= 0 || image.height <= 0 || image.argb.size() < size_t(image.width) * image.height) {
        return std::nullopt;
    }
    ZVCursorSignature signature;
    signature.hotSpotX = double(image.hotX) / image.width;
    signature.hotSpotY = double(image.hotY) / image.height;
    // The image scaled into 16 x 16: each cell averages the premultiplied samples it covers.
    for (int row = 0; row < kSide; ++row) {
        const double top = double(row) * image.height / kSide;
        const double bottom = double(row + 1) * image.height / kSide;
        for (int column = 0; column < kSide; ++column) {
            const double left = double(column) * image.width / kSide;
            const double right = double(column + 1) * image.width / kSide;
            double sums[4] = {};
            double area = 0;
            for (int y = int(std::floor(top)); y < int(std::ceil(bottom)) && y < image.height; ++y) {
                const double coverY = std::min(bottom, double(y + 1)) - std::max(top, double(y));
                if (coverY <= 0) continue;
                for (int x = int(std::floor(left)); x < int(std::ceil(right)) && x < image.width; ++x) {
                    const double coverX = std::min(right, double(x + 1)) - std::max(left, double(x));
                    if (coverX <= 0) continue;
                    const double weight = coverX * coverY;
                    const uint32_t pixel = image.argb[size_t(y) * image.width + x];
                    sums[0] += weight * double((pixel >> 16) & 0xFF);
                    sums[1] += weight * double((pixel >> 8) & 0xFF);
                    sums[2] += weight * double(pixel & 0xFF);
                    sums[3] += weight * double(pixel >> 24);
                    area += weight;
                }
            }
            int red = 0, green = 0, blue = 0, alpha = 0;
            if (area > 0) {
                red = int(std::lround(sums[0] / area));
                green = int(std::lround(sums[1] / area));
                blue = int(std::lround(sums[2] / area));
                alpha = int(std::lround(sums[3] / area));
            }
            signature.pixels[size_t(row) * kSide + column] =
                uint8_t(((3 * red + 6 * green + blue) / 20 + 128) * alpha / 255);
        }
    }
    return signature;
}

std::optional<ZVCursorKind> cursorKindForName(const std::string& name) {
    static const std::map<std::string, ZVCursorKind> names = {
        {"left_ptr", ZVCursorKind::arrow},           {"default", ZVCursorKind::arrow},
        {"arrow", ZVCursorKind::arrow},              {"top_left_arrow", ZVCursorKind::arrow},
        {"xterm", ZVCursorKind::ibeam},              {"text", ZVCursorKind::ibeam},
        {"ibeam", ZVCursorKind::ibeam},              {"hand2", ZVCursorKind::hand},
        {"hand1", ZVCursorKind::hand},               {"hand", ZVCursorKind::hand},
        {"pointer", ZVCursorKind::hand},             {"pointing_hand", ZVCursorKind::hand},
        {"crosshair", ZVCursorKind::crosshair},      {"cross", ZVCursorKind::crosshair},
        {"tcross", ZVCursorKind::crosshair},         {"sb_h_double_arrow", ZVCursorKind::sizeWE},
        {"h_double_arrow", ZVCursorKind::sizeWE},    {"ew-resize", ZVCursorKind::sizeWE},
        {"col-resize", ZVCursorKind::sizeWE},        {"size_hor", ZVCursorKind::sizeWE},
        {"sb_v_double_arrow", ZVCursorKind::sizeNS}, {"v_double_arrow", ZVCursorKind::sizeNS},
        {"ns-resize", ZVCursorKind::sizeNS},         {"row-resize", ZVCursorKind::sizeNS},
        {"size_ver", ZVCursorKind::sizeNS},          {"nwse-resize", ZVCursorKind::sizeNWSE},
        {"size_fdiag", ZVCursorKind::sizeNWSE},      {"bd_double_arrow", ZVCursorKind::sizeNWSE},
        {"nesw-resize", ZVCursorKind::sizeNESW},     {"size_bdiag", ZVCursorKind::sizeNESW},
        {"fd_double_arrow", ZVCursorKind::sizeNESW}, {"not-allowed", ZVCursorKind::notAllowed},
        {"crossed_circle", ZVCursorKind::notAllowed}, {"forbidden", ZVCursorKind::notAllowed},
        {"no-drop", ZVCursorKind::notAllowed},
    };
    auto found = names.find(name);
    if (found == names.end()) return std::nullopt;
    return found->second;
}

ZVCursorShapeMonitor::ZVCursorShapeMonitor(platform::CursorService& service) {
    using platform::StandardCursor;
    const std::pair<StandardCursor, ZVCursorKind> references[] = {
        {StandardCursor::arrow, ZVCursorKind::arrow},
        {StandardCursor::iBeam, ZVCursorKind::ibeam},
        {StandardCursor::pointingHand, ZVCursorKind::hand},
        {StandardCursor::crosshair, ZVCursorKind::crosshair},
        {StandardCursor::resizeLeftRight, ZVCursorKind::sizeWE},
        {StandardCursor::resizeUpDown, ZVCursorKind::sizeNS},
    };
    for (const auto& [standard, kind] : references) {
        auto image = service.standardCursor(standard);
        if (!image) continue;
        if (auto signature = cursorSignature(*image)) signatures_.push_back({kind, *signature});
    }
}

ZVCursorKind ZVCursorShapeMonitor::classify(const std::optional<platform::CursorImage>& cursor) const {
    if (!cursor) return ZVCursorKind::arrow;
    if (!cursor->name.empty()) {
        if (auto named = cursorKindForName(cursor->name)) return *named;
    }
    auto current = cursorSignature(*cursor);
    if (!current) return ZVCursorKind::arrow;
    std::optional<ZVCursorKind> best;
    int bestDistance = 0;
    for (const auto& reference : signatures_) {
        if (std::fabs(reference.signature.hotSpotX - current->hotSpotX) > kHotSpotTolerance ||
            std::fabs(reference.signature.hotSpotY - current->hotSpotY) > kHotSpotTolerance) {
            continue;
        }
        int distance = 0;
        for (size_t i = 0; i < current->pixels.size(); ++i) {
            distance += std::abs(int(reference.signature.pixels[i]) - int(current->pixels[i]));
        }
        if (!best || distance < bestDistance) {
            best = reference.kind;
            bestDistance = distance;
        }
    }
    if (best && bestDistance <= kMostDistance) return *best;
    return ZVCursorKind::arrow;
}

}  // namespace corvessa
