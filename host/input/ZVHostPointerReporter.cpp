#include "host/input/ZVHostPointerReporter.h"

#include <algorithm>
#include <cmath>

namespace corvessa {

namespace {

constexpr uint64_t kMotionHorizonMilliseconds = 1000;
constexpr uint64_t kMotionSettleMilliseconds = 11;
constexpr double kDisplacementPoints = 2;
constexpr uint64_t kModeHoldMilliseconds = 150;
constexpr uint64_t kRepeatMilliseconds = 1000;

bool finite(const ZVRect& rect) {
    return std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) && std::isfinite(rect.height);
}

int64_t frameUnits(double value) {
    if (value >= 1) return 65535;
    return int64_t(std::lround(std::max(value, 0.0) * 65535));
}

}  // namespace

bool ZVHostPointerLock::update(const ZVPointerSample& sample) {
    const uint64_t now = sample.nowMilliseconds;
    if (!sample.motion || !sample.location || now < sample.motion->uptimeMilliseconds ||
        now - sample.motion->uptimeMilliseconds > kMotionHorizonMilliseconds) {
        displaced = false;
    } else if (now - sample.motion->uptimeMilliseconds > kMotionSettleMilliseconds) {
        double dx = std::fabs(sample.location->x - sample.motion->point.x);
        double dy = std::fabs(sample.location->y - sample.motion->point.y);
        displaced = std::max(dx, dy) > kDisplacementPoints;
    }
    const bool hidden = sample.visibility == ZVCursorVisibility::hidden;
    if (hidden) {
        if (relative || !displaced) {
            wanted = relative;
            wantedSince = now;
            return false;
        }
        if (!wanted) {
            wanted = true;
            wantedSince = now;
        }
    } else {
        if (!relative) {
            wanted = false;
            wantedSince = now;
            return false;
        }
        if (wanted) {
            wanted = false;
            wantedSince = now;
        }
    }
    if (now < wantedSince || now - wantedSince < kModeHoldMilliseconds) return false;
    relative = hidden;
    return true;
}

std::string hostPointerStatusText(uint32_t generation, bool relative,
                                  const std::optional<ZVHostPointer::Position>& position, ZVCursorKind kind) {
    std::string text = std::to_string(generation) + "|" + std::string(cursorKindName(kind));
    if (position) {
        text += "|mode=";
        text += relative ? "relative" : "absolute";
        text += ";x=";
        text += std::to_string(position->x);
        text += ";y=";
        text += std::to_string(position->y);
    } else if (relative) {
        text += "|mode=relative";
    }
    return text;
}

std::optional<ZVHostPointer::Position> ZVHostPointerReporter::absolutePosition(const Tick& tick) const {
    const auto& location = tick.sample.location;
    if (!location) return std::nullopt;
    const auto& geometry = tick.geometry;
    if (geometry && std::isfinite(geometry->frameWidth) && geometry->frameWidth > 0 &&
        std::isfinite(geometry->frameHeight) && geometry->frameHeight > 0 && finite(geometry->contentRectInFramePixels) &&
        finite(geometry->displayBounds) && std::isfinite(location->x) && std::isfinite(location->y)) {
        const auto& display = geometry->displayBounds;
        const auto& content = geometry->contentRectInFramePixels;
        double u = std::clamp((location->x - display.x) / display.width, 0.0, 1.0);
        double v = std::clamp((location->y - display.y) / display.height, 0.0, 1.0);
        if (!std::isfinite(u) || !std::isfinite(v)) return std::nullopt;
        double fx = (content.x + u * content.width) / geometry->frameWidth;
        double fy = (content.y + v * content.height) / geometry->frameHeight;
        return ZVHostPointer::Position{frameUnits(fx), frameUnits(fy)};
    }
    if (!tick.displayBounds) return std::nullopt;
    const auto& bounds = *tick.displayBounds;
    auto whole = ZVInputFrameGeometry::make(bounds.width, bounds.height, ZVRect{0, 0, bounds.width, bounds.height}, bounds);
    if (!whole) return std::nullopt;
    auto point = whole->normalizedFramePoint(location->x, location->y);
    if (!point) return std::nullopt;
    return ZVHostPointer::Position{int64_t(point->first), int64_t(point->second)};
}

std::optional<ZVHostPointerReporter::Report> ZVHostPointerReporter::tick(const Tick& tick) {
    if (!tick.guestConnected) {
        reporting_ = false;
        return std::nullopt;
    }
    bool forced = false;
    if (!reporting_) {
        // The first tick of a guest starts the mode decision afresh and reports at once.
        lock_ = ZVHostPointerLock{};
        forced = pointer_.relative || pointer_.position.has_value();
        pointer_ = ZVHostPointer{};
    }
    const uint64_t now = tick.sample.nowMilliseconds;
    const bool changed = lock_.update(tick.sample);
    Report report;
    if (tick.kind == lastKind_ && !forced && !changed) {
        if (reporting_ && lastReportMilliseconds_ && now >= *lastReportMilliseconds_ &&
            now - *lastReportMilliseconds_ < kRepeatMilliseconds) {
            return std::nullopt;
        }
    } else {
        lastKind_ = tick.kind;
        ++generation_;
        if (changed) {
            ZVHostPointer next;
            next.relative = lock_.relative;
            if (!lock_.relative) next.position = absolutePosition(tick);
            pointer_ = next;
            report.modeChanged = lock_.relative;
        }
    }
    lastReportMilliseconds_ = now;
    reporting_ = true;
    report.text = hostPointerStatusText(generation_, pointer_.relative, pointer_.position, lastKind_);
    return report;
}

}  // namespace corvessa
