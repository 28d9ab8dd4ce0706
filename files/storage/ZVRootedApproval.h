#pragma once
// What the receiver saw at a destination path when it accepted an offer: the entry that was
// there, or that the path was free. A commit refuses paths without an approval, or whose entry
// changed since.
#include <optional>
#include <string>

#include "files/storage/ZVRootedIdentity.h"
#include "platform/PropertyList.h"

namespace corvessa {

struct ZVRootedApproval {
    std::string path;  // relative to the destination root
    std::optional<ZVRootedIdentity> original;

    // {"path", "original" (left out when none)}; reading requires "path".
    platform::PropertyList toPropertyList() const;
    static ZVRootedApproval fromPropertyList(const platform::PropertyList& value);
    friend bool operator==(const ZVRootedApproval&, const ZVRootedApproval&) = default;
};

}  // namespace corvessa
