#include "files/storage/ZVRootedIdentity.h"

#include <limits>

namespace corvessa {

using platform::PropertyList;
using platform::PropertyListError;

ZVRootedIdentity ZVRootedIdentity::fromStat(const struct stat& status) {
    return ZVRootedIdentity{
        .device = int32_t(uint32_t(uint64_t(status.st_dev) & 0xFFFFFFFFu)),
        .inode = uint64_t(status.st_ino),
        .kind = uint16_t(status.st_mode & S_IFMT),
    };
}

PropertyList ZVRootedIdentity::toPropertyList() const {
    PropertyList dictionary = PropertyList::dictionary();
    dictionary.set("device", PropertyList::integer(device));
    dictionary.set("inode", PropertyList::unsignedInteger(inode));
    dictionary.set("kind", PropertyList::unsignedInteger(kind));
    return dictionary;
}

ZVRootedIdentity ZVRootedIdentity::fromPropertyList(const PropertyList& value) {
    int64_t device = value.at("device").asInt64();
    uint64_t kind = value.at("kind").asUInt64();
    if (device < std::numeric_limits<int32_t>::min() || device > std::numeric_limits<int32_t>::max())
        throw PropertyListError("device out of range");
    if (kind > std::numeric_limits<uint16_t>::max()) throw PropertyListError("kind out of range");
    return ZVRootedIdentity{.device = int32_t(device), .inode = value.at("inode").asUInt64(), .kind = uint16_t(kind)};
}

PropertyList identityListToPropertyList(const std::vector<ZVRootedIdentity>& identities) {
    PropertyList::Array items;
    items.reserve(identities.size());
    for (const auto& identity : identities) items.push_back(identity.toPropertyList());
    return PropertyList::array(std::move(items));
}

std::vector<ZVRootedIdentity> identityListFromPropertyList(const PropertyList& value) {
    std::vector<ZVRootedIdentity> identities;
    for (const auto& item : value.asArray()) identities.push_back(ZVRootedIdentity::fromPropertyList(item));
    return identities;
}

}  // namespace corvessa
