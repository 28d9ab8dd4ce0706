#pragma once
// The file I/O of a transfer, without state: chunks read from a source file, chunks written into
// a staging file, and the error number of any failure on the way. Every read and write checks
// what it touches first: a source must still be the regular file of the announced size (opened
// without following a link and without blocking, so a FIFO or device fails instead of stalling),
// a staging file must be a private regular file of this user with one link.
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "files/storage/ZVFileReason.h"
#include "files/transfer/PeerTransferSession.h"
#include "platform/FileSystem.h"

namespace corvessa {

using ZVIsCancelled = std::function<bool()>;

// Appends length bytes of the source at offset to out. Throws ZVPosixError: ECANCELED, EFBIG for
// a range outside the expected size, the open's error, EINVAL for anything but a regular file of
// the expected size, EIO for a failed or short read.
void readSourceChunk(const std::string& path, uint64_t offset, uint64_t length, uint64_t expectedSize,
                     const ZVIsCancelled& cancelled, ZVBytes& out);
// The same read into out itself, out.size() bytes of it: a chunk read straight into its frame.
void readSourceChunk(const std::string& path, uint64_t offset, uint64_t expectedSize, const ZVIsCancelled& cancelled,
                     std::span<uint8_t> out);
// Why reading an entry's source failed: notFound without a source, sourceChanged when it is no
// longer the regular file of the sent size and modification second, else the error's reason.
ZVFileReason sourceFailureReason(const ZVMacTransferEntry& entry, int32_t error);

// open(2) read-write, created with mode 0600, not following a link; -1 on failure.
int openStagingFileForWriting(const std::string& path);
// Writes data at offset into the staging file of a file of fileSize bytes, without syncing it.
// file holds the staging file an earlier chunk of the same entry left open, used again while the
// path still names it; otherwise, or when invalid, the path is opened into it. Throws
// ZVPosixError: ECANCELED, EFBIG, the open's error, EACCES for a file that is not a private
// regular file of this user with one link (checked before every write), the write's error.
void writeStagedChunk(ZVByteView data, const std::string& path, uint64_t offset, uint64_t fileSize,
                      const ZVIsCancelled& cancelled, platform::FileDescriptor& file);
// fsync of a staging file: 0, or the error number (macOS numbering, EIO when errno is 0).
int32_t syncStagedFile(int file);

// The error number (macOS numbering) of a failure of the transfer's file work: a refused commit
// step gives the error it carries, a cancellation ECANCELED, anything unknown EIO.
int32_t errnoForTransactionError(const std::exception_ptr& error);

}  // namespace corvessa
