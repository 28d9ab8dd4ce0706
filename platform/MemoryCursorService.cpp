#include <algorithm>

#include "platform/CursorImages.h"

namespace corvessa::platform {

bool CursorImage::blank() const {
    return std::all_of(argb.begin(), argb.end(), [](uint32_t pixel) { return (pixel >> 24) == 0; });
}

std::optional<CursorImage> MemoryCursorService::currentCursor() {
    std::lock_guard<std::mutex> guard(lock_);
    return current_;
}

std::optional<CursorImage> MemoryCursorService::standardCursor(StandardCursor cursor) {
    std::lock_guard<std::mutex> guard(lock_);
    return standard_[int(cursor)];
}

std::optional<ScreenPoint> MemoryCursorService::pointerLocation() {
    std::lock_guard<std::mutex> guard(lock_);
    return pointer_;
}

void MemoryCursorService::setCurrentCursor(std::optional<CursorImage> cursor) {
    std::lock_guard<std::mutex> guard(lock_);
    current_ = std::move(cursor);
}

void MemoryCursorService::setStandardCursor(StandardCursor kind, std::optional<CursorImage> cursor) {
    std::lock_guard<std::mutex> guard(lock_);
    standard_[int(kind)] = std::move(cursor);
}

void MemoryCursorService::setPointerLocation(std::optional<ScreenPoint> location) {
    std::lock_guard<std::mutex> guard(lock_);
    pointer_ = location;
}

}  // namespace corvessa::platform
