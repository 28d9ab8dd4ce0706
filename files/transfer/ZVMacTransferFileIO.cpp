#include "files/transfer/ZVMacTransferFileIO.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/storage/RootedFileTransaction.h"
#include "files/storage/ZVMacFileRecords.h"
#include "files/storage/ZVStorageError.h"
#include "files/transfer/ZVMacTransferProgress.h"
#include "platform/Errno.h"
#include "platform/FileSystem.h"

namespace corvessa {

namespace {

bool isCancelled(const ZVIsCancelled& cancelled) { return cancelled && cancelled(); }

}  // namespace

void readSourceChunk(const std::string& path, uint64_t offset, uint64_t length, uint64_t expectedSize,
                     const ZVIsCancelled& cancelled, ZVBytes& out) {
    if (isCancelled(cancelled)) throwPosix(ZVPosixCode::cancelled);
    if (expectedSize < offset || length < 1 || expectedSize - offset < length || offset > uint64_t(INT64_MAX))
        throwPosix(ZVPosixCode::fileTooLarge);
    const size_t start = out.size();
    out.resize(start + size_t(length));
    readSourceChunk(path, offset, expectedSize, cancelled, std::span<uint8_t>(out).subspan(start));
}

void readSourceChunk(const std::string& path, uint64_t offset, uint64_t expectedSize, const ZVIsCancelled& cancelled,
                     std::span<uint8_t> out) {
    const uint64_t length = out.size();
    if (isCancelled(cancelled)) throwPosix(ZVPosixCode::cancelled);
    if (expectedSize < offset || length < 1 || expectedSize - offset < length || offset > uint64_t(INT64_MAX))
        throwPosix(ZVPosixCode::fileTooLarge);
    platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) throwErrno();
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        uint64_t(status.st_size) != expectedSize)
        throwPosix(ZVPosixCode::invalidArgument);
    uint64_t done = 0;
    while (done < length) {
        if (isCancelled(cancelled)) throwPosix(ZVPosixCode::io);
        ssize_t count = ::pread(file.get(), out.data() + done, size_t(length - done), off_t(offset + done));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throwPosix(ZVPosixCode::io);
        done += uint64_t(count);
    }
}

ZVFileReason sourceFailureReason(const ZVMacTransferEntry& entry, int32_t error) {
    if (!entry.sourcePath) return ZVFileReason::notFound;
    struct stat status {};
    if (::lstat(entry.sourcePath->c_str(), &status) != 0) {
        int32_t found = errno != 0 ? platform::portableErrno(errno) : error;
        return transferReasonForErrno(found, false);
    }
    uint64_t size = status.st_size < 0 ? 0 : uint64_t(status.st_size);
    bool changed = !S_ISREG(status.st_mode) || size != entry.size;
    if (!changed && entry.modifiedTime != 0) {
        uint64_t now = windowsFileTime(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
        changed = now / 10'000'000 != entry.modifiedTime / 10'000'000;
    }
    if (changed) return ZVFileReason::sourceChanged;
    return transferReasonForErrno(error, false);
}

int openStagingFileForWriting(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void writeStagedChunk(ZVByteView data, const std::string& path, uint64_t offset, uint64_t fileSize,
                      const ZVIsCancelled& cancelled, platform::FileDescriptor& file) {
    if (isCancelled(cancelled)) throwPosix(ZVPosixCode::cancelled);
    if (fileSize < offset || fileSize - offset < data.size() || offset > uint64_t(INT64_MAX))
        throwPosix(ZVPosixCode::fileTooLarge);
    struct stat status {};
    if (file.valid()) {
        // The file of an earlier chunk serves only while the path still names it.
        struct stat named {};
        if (::fstat(file.get(), &status) != 0 || ::lstat(path.c_str(), &named) != 0 || named.st_dev != status.st_dev ||
            named.st_ino != status.st_ino)
            file.reset();
    }
    if (!file.valid()) {
        file.reset(openStagingFileForWriting(path));
        if (!file.valid()) throwErrno();
    }
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        status.st_nlink != 1 || ::fchmod(file.get(), 0600) != 0) {
        file.reset();
        throwPosix(ZVPosixCode::accessDenied);
    }
    size_t done = 0;
    while (done < data.size()) {
        if (isCancelled(cancelled)) throwPosix(ZVPosixCode::cancelled);
        ssize_t count = ::pwrite(file.get(), data.data() + done, data.size() - done, off_t(offset + done));
        if (count < 0) {
            if (errno == EINTR) continue;
            throwErrno();
        }
        if (count == 0) throwPosix(ZVPosixCode::io);
        done += size_t(count);
    }
}

int32_t syncStagedFile(int file) {
    if (::fsync(file) == 0) return 0;
    return errno != 0 ? platform::portableErrno(errno) : int32_t(ZVPosixCode::io);
}

int32_t errnoForTransactionError(const std::exception_ptr& error) {
    std::exception_ptr current = error;
    while (current) {
        try {
            std::rethrow_exception(current);
        } catch (const RootedFileTransaction::BoundaryFailure& failure) {
            current = failure.inner();
            continue;
        } catch (const ZVPosixError& posix) {
            return posix.code();
        } catch (const ZVUserCancelledError&) {
            return ZVPosixCode::cancelled;
        } catch (...) {
            return ZVPosixCode::io;
        }
    }
    return ZVPosixCode::io;
}

}  // namespace corvessa
