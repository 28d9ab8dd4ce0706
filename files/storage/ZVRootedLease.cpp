#include "files/storage/ZVRootedLease.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "files/storage/ZVStorageError.h"

namespace corvessa {

namespace {

void expectSameFolder(int fd, const ZVRootedIdentity& identity) {
    struct stat status{};
    if (::fstat(fd, &status) != 0 || ZVRootedIdentity::fromStat(status) != identity) throwPosix(ZVPosixCode::stale);
}

}  // namespace

ZVRootedLease::ZVRootedLease(ZVRootedDirectory::Pointer directory) : directory_(std::move(directory)) {
    directory_->verifyAncestry();
    int raw = ::openat(directory_->descriptor(), ".", O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) throwErrno();
    platform::FileDescriptor fd(raw);  // closing it on a failure below also drops the lock
    expectSameFolder(fd.get(), directory_->identity());
    if (int error = platform::lockExclusive(fd.get())) throw posixErrorFromErrno(error);
    directory_->verifyAncestry();
    expectSameFolder(fd.get(), directory_->identity());
    descriptor_ = std::move(fd);
}

ZVRootedLease::~ZVRootedLease() {
    platform::unlock(descriptor_.get());
}

}  // namespace corvessa
