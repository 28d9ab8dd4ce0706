#pragma once
// The grant of optional session features the parent negotiated, its "features1:" token, and the
// check every feature-dependent action makes in both programs.
#include <cstdint>
#include <string_view>

namespace corvessa {

struct ZVDesktopSessionFeatures {
    // Feature bits (the host's callers use the mirrored bit for the mirrored direction).
    static constexpr uint32_t pauseVideo = 0x1;
    static constexpr uint32_t controllerFiles = 0x2;
    static constexpr uint32_t controllerFilesExtra = 0x4;
    static constexpr uint32_t controllerClipboardFiles = 0x8;
    static constexpr uint32_t controllerDrags = 0x10;
    static constexpr uint32_t microphone = 0x20;
    static constexpr uint32_t unused6 = 0x40;
    static constexpr uint32_t highFrameRate = 0x80;
    static constexpr uint32_t hostFiles = 0x100;
    static constexpr uint32_t hostFilesExtra = 0x200;
    static constexpr uint32_t hostClipboardFiles = 0x400;
    static constexpr uint32_t hostDrags = 0x800;

    // Composite masks: the check passes when any one of their bits is granted.
    static constexpr uint32_t anyFileFunction = 0xD1A;
    static constexpr uint32_t anyFileTransfer = 0x50A;
    static constexpr uint32_t anyDrag = 0x810;
    static constexpr uint32_t controllerManifest = 0xA;
    static constexpr uint32_t hostManifest = 0x500;
    static constexpr uint32_t requestRepeat = 0x204;

    // State values.
    static constexpr uint8_t undeclared = 0;
    static constexpr uint8_t unverified = 1;
    static constexpr uint8_t granted = 2;
    static constexpr uint8_t unparsable = 3;

    uint32_t flags = 0;
    int64_t maximumFrameRate = 60;
    uint8_t state = undeclared;

    static constexpr ZVDesktopSessionFeatures defaults() { return {0, 60, undeclared}; }
    static constexpr ZVDesktopSessionFeatures refused() { return {0, 0, unparsable}; }

    static bool isValid(uint32_t flags, int64_t maximumFrameRate, uint8_t state);
    static bool allows(uint32_t mask, uint32_t flags, int64_t maximumFrameRate, uint8_t state);
    static int64_t effectiveFrameRate(int64_t requested, uint32_t flags, int64_t maximumFrameRate, uint8_t state);

    bool isValid() const { return isValid(flags, maximumFrameRate, state); }
    bool allows(uint32_t mask) const { return allows(mask, flags, maximumFrameRate, state); }
    int64_t effectiveFrameRate(int64_t requested) const {
        return effectiveFrameRate(requested, flags, maximumFrameRate, state);
    }

    friend bool operator==(const ZVDesktopSessionFeatures&, const ZVDesktopSessionFeatures&) = default;
};

// "features1:" <requestID> ":" <flags> ":" <maximumFrameRate> ":" <state>, bound to the given
// request ID; anything else gives ZVDesktopSessionFeatures::refused().
ZVDesktopSessionFeatures parseFeaturesToken(std::string_view token, std::string_view requestID);

}  // namespace corvessa
