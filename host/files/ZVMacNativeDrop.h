#pragma once
// Where files dropped from the controller land on the host: the point under the drop is looked
// up (what lies there, which folder it stands for), a folder is chosen, and copies of the
// staged items are placed there without ever replacing anything. A small diagnostics record
// keeps the screen point and the resolution of the last drop for the "file-session-drop" event.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/storage/ZVFileReason.h"

namespace corvessa {

// What the look-up under a point found.
struct ZVFinderHitSummary {
    bool isFinder = false;  // a file manager's element or window, or the desktop
    std::optional<std::string> elementDirectory;
    std::optional<std::string> windowDirectory;
    bool inBrowserWindow = false;  // inside a standard, dialog or floating window
};

enum class ZVDropResolution : int {
    elementURL = 0,
    windowDocument = 1,
    desktop = 3,
    finderWindowUnresolved = 4,
    notFinder = 5,
    noElement = 6,
};
const char* dropResolutionText(ZVDropResolution resolution);

// The folder for a summary (first match: element, window, desktop outside any window).
std::pair<std::optional<std::string>, ZVDropResolution> chooseDropDirectory(const ZVFinderHitSummary& summary,
                                                                            const std::optional<std::string>& desktop);

// A picture pixel as 0...65535 over the picture's extent (the last pixel gives 65535); none
// outside the picture or for an empty one.
std::optional<std::pair<uint32_t, uint32_t>> normalizedPixelPoint(int32_t x, int32_t y, double width, double height);

// The folder a path stands for: itself when it is a folder, its parent when it is a file.
std::optional<std::string> directoryOfPath(const std::string& path);

struct ZVScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct ZVMacNativeDropDiagnostics {
    std::string resolution;
    std::optional<std::pair<double, double>> screenPoint;
};

class ZVMacNativeDrop {
public:
    // What lies under a screen point; none when nothing does.
    using HitSummary = std::function<std::optional<ZVFinderHitSummary>(double x, double y)>;
    using ScreenFrame = std::function<ZVScreenRect()>;
    using ResolveDestination = std::function<std::optional<std::string>(double x, double y)>;

    // desktop: the user's desktop folder (the standard one), where drops onto the bare desktop go.
    ZVMacNativeDrop(std::optional<std::string> desktop, HitSummary hitSummary, ScreenFrame screenFrame);

    ScreenFrame screenFrame;
    // By default the look-up above, writing its resolution into the diagnostics.
    ResolveDestination resolveDestination;
    ZVMacNativeDropDiagnostics diagnostics;

    // None when every item was placed at the folder under the screen point, else why not
    // (cancelled: no folder there takes files).
    ZVFileReason drop(const std::vector<std::string>& paths, double x, double y);
    // Before the items exist: why items of these names could not be placed at the folder under
    // the screen point; none when they could, or when no folder is known there yet (a window
    // that names its folder only when asked during the placement).
    ZVFileReason check(const std::vector<std::string>& names, double x, double y);
    std::optional<std::string> resolveFinderDestination(double x, double y);
    // The desktop folder, made (0755, as the desktop's own tools make it) when it is missing.
    std::optional<std::string> desktopDirectory() const;
    // Copies of the items into the folder, all or none: a clash refuses before any change, and
    // an item appearing at a target meanwhile fails the placement and is left untouched.
    static ZVFileReason placeItems(const std::vector<std::string>& paths, const std::string& destination);
    // Why the folder cannot take items of these names: one is taken there, or it cannot be
    // written to; none when it can.
    static ZVFileReason refusalAt(const std::vector<std::string>& names, const std::string& destination);

private:
    std::optional<std::string> desktop_;
    HitSummary hitSummary_;
};

}  // namespace corvessa
