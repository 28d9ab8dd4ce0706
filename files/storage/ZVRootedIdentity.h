#pragma once
// What an entry is, independent of its name: device, inode and file type. The rooted layer
// compares identities before and after every change to notice entries that were moved or
// replaced underneath it.
#include <cstdint>
#include <vector>

#include <sys/stat.h>

#include "platform/PropertyList.h"

namespace corvessa {

struct ZVRootedIdentity {
    static constexpr uint16_t directoryKind = S_IFDIR;  // 16384
    static constexpr uint16_t fileKind = S_IFREG;       // 32768

    int32_t device = 0;  // the low 32 bits of st_dev, read as signed
    uint64_t inode = 0;
    uint16_t kind = 0;  // st_mode & S_IFMT

    static ZVRootedIdentity fromStat(const struct stat& status);
    bool isDirectory() const { return kind == directoryKind; }

    // A dictionary with the integers "device", "inode" and "kind"; reading requires all three
    // and values that fit their fields.
    platform::PropertyList toPropertyList() const;
    static ZVRootedIdentity fromPropertyList(const platform::PropertyList& value);

    friend bool operator==(const ZVRootedIdentity&, const ZVRootedIdentity&) = default;
};

platform::PropertyList identityListToPropertyList(const std::vector<ZVRootedIdentity>& identities);
std::vector<ZVRootedIdentity> identityListFromPropertyList(const platform::PropertyList& value);

}  // namespace corvessa
