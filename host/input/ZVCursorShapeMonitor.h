#pragma once
// Names the host's current pointer shape as one of the cursor kinds the controller can show: by
// the name its cursor theme gave it when it has one, otherwise by comparing a small picture of
// it with pictures of the system's standard cursors.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "session/ZVHostPointer.h"
#include "platform/CursorImages.h"

namespace corvessa {

struct ZVCursorSignature {
    double hotSpotX = 0;  // the hot spot over the image size, 0...1
    double hotSpotY = 0;
    std::array<uint8_t, 256> pixels{};  // 16 x 16, transparent 0, opaque 128...255 by brightness
};

// None when the image has no positive size.
std::optional<ZVCursorSignature> cursorSignature(const platform::CursorImage& image);
// The kind a theme's cursor name stands for, when it is one of the shapes with a reference.
std::optional<ZVCursorKind> cursorKindForName(const std::string& name);

class ZVCursorShapeMonitor {
public:
    struct Signature {
        ZVCursorKind kind;
        ZVCursorSignature signature;
    };

    // The references: the standard cursors the service has.
    explicit ZVCursorShapeMonitor(platform::CursorService& service);
    explicit ZVCursorShapeMonitor(std::vector<Signature> signatures) : signatures_(std::move(signatures)) {}

    ZVCursorKind classify(const std::optional<platform::CursorImage>& cursor) const;
    const std::vector<Signature>& signatures() const { return signatures_; }

private:
    std::vector<Signature> signatures_;
};

}  // namespace corvessa
