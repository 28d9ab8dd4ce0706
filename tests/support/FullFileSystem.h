#pragma once
// A tmpfs of 8 MiB mounted over a folder for one test, with room for only `freeEntries` more files
// or folders: a copy meets a full disk by its entries or by its bytes.
#include "support/MountedTmpfs.h"

namespace corvessa::testing {

class FullFileSystem : public MountedTmpfs {
public:
    // The folder itself takes one entry.
    FullFileSystem(std::filesystem::path path, int freeEntries)
        : MountedTmpfs(std::move(path), 0, "size=8m,nr_inodes=" + std::to_string(1 + freeEntries)) {}
};

}  // namespace corvessa::testing
