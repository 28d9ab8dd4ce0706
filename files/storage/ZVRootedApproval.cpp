#include "files/storage/ZVRootedApproval.h"

namespace corvessa {

using platform::PropertyList;

PropertyList ZVRootedApproval::toPropertyList() const {
    PropertyList dictionary = PropertyList::dictionary();
    dictionary.set("path", PropertyList::string(path));
    if (original) dictionary.set("original", original->toPropertyList());
    return dictionary;
}

ZVRootedApproval ZVRootedApproval::fromPropertyList(const PropertyList& value) {
    ZVRootedApproval approval{value.at("path").asString(), std::nullopt};
    if (const PropertyList* original = value.find("original"))
        approval.original = ZVRootedIdentity::fromPropertyList(*original);
    return approval;
}

}  // namespace corvessa
