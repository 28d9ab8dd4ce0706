#pragma once
// An exclusive flock on a rooted folder for the object's lifetime. It excludes other processes,
// and other leases of this process, from work under the folder. flock belongs to the open
// description: a thread that already holds a lease on a folder must not take a second one.
#include <memory>

#include "files/storage/ZVRootedDirectory.h"
#include "platform/FileSystem.h"

namespace corvessa {

class ZVRootedLease {
public:
    // Waits for the lock; ESTALE when the folder is no longer the one that was opened.
    explicit ZVRootedLease(ZVRootedDirectory::Pointer directory);
    ~ZVRootedLease();
    ZVRootedLease(const ZVRootedLease&) = delete;
    ZVRootedLease& operator=(const ZVRootedLease&) = delete;

    const ZVRootedDirectory::Pointer& directory() const { return directory_; }

private:
    ZVRootedDirectory::Pointer directory_;
    platform::FileDescriptor descriptor_;
};

}  // namespace corvessa
