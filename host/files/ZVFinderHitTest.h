#pragma once
// The look-up under a drop point: a bounded walk up from the element there (its own folder, a
// file manager's window folder), and a bounded breadth-first search of the window content for
// the common folder of the items shown.
#include <optional>
#include <string>
#include <vector>

#include "host/files/ZVMacNativeDrop.h"
#include "platform/DropElementProvider.h"

namespace corvessa {

// A local path from a URL value or a text (a file URL, or else the text taken as a path).
std::optional<std::string> fileURLFromAccessibilityValue(const platform::DropElementValue& value);
// The parent of every path, when they share it and it is an existing folder.
std::optional<std::string> commonParentDirectory(const std::vector<std::string>& paths);
bool isDropTargetWindow(platform::DropElementProvider& provider, platform::DropElement element);
std::optional<std::string> contentDirectoryFromChildren(platform::DropElementProvider& provider,
                                                        platform::DropElement element);
std::optional<ZVFinderHitSummary> finderHitSummary(platform::DropElementProvider& provider, double x, double y);

}  // namespace corvessa
