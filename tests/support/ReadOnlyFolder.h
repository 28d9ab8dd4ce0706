#pragma once
// An empty read-only tmpfs mounted over a folder for one test: nothing, not even the superuser,
// can write there.
#include "support/MountedTmpfs.h"

namespace corvessa::testing {

class ReadOnlyFolder : public MountedTmpfs {
public:
    explicit ReadOnlyFolder(std::filesystem::path path) : MountedTmpfs(std::move(path), MS_RDONLY, "size=1m") {}
};

}  // namespace corvessa::testing
