#pragma once
// The look-up under a drop point: the folder the element there names, and its file manager
// window's folder.
#include <optional>
#include <string>
#include <vector>

#include "host/files/ZVMacNativeDrop.h"
#include "platform/DropElementProvider.h"

namespace corvessa {

// A local path from a URL value or a text (a file URL, or else the text taken as a path).
std::optional<std::string> fileURLFromAccessibilityValue(const platform::DropElementValue& value);
bool isDropTargetWindow(platform::DropElementProvider& provider, platform::DropElement element);
std::optional<ZVFinderHitSummary> finderHitSummary(platform::DropElementProvider& provider, double x, double y);

}  // namespace corvessa
