#pragma once
// The pieces of a manifest both sides compute alike: the manifest hash over the entries, the
// digest of a source file, the length-prefixed text fields of offers and fetch requests, and the
// path components the intake binds names by.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "common/Bytes.h"
#include "files/transfer/PeerTransferSession.h"
#include "platform/Crypto.h"

namespace corvessa {

// SHA-256 over every entry's manifest path, a 0 byte, size and time (u64 little-endian), a
// directory byte and the digest.
ZVBytes manifestHash(const std::vector<ZVMacTransferEntry>& entries);

// manifestHash taken one entry at a time, so that a manifest's intake hashes each entry once.
class ZVManifestHasher {
public:
    void add(const ZVMacTransferEntry& entry);
    // manifestHash of the entries added so far.
    ZVBytes digest() const;
    size_t count() const { return count_; }

private:
    platform::Sha256 hash_;
    size_t count_ = 0;
};

// The SHA-256 of a regular file read in 1 MiB blocks into buffer (grown to 1 MiB once and reused
// across files). The file is opened without following a link and without blocking, so a FIFO or
// device fails (EINVAL) instead of stalling the caller. Throws ZVPosixError (ECANCELED once
// cancelled answers true).
ZVBytes sha256OfFile(const std::string& path, const std::function<bool()>& cancelled, std::vector<uint8_t>& buffer);
ZVBytes sha256OfFile(const std::string& path, const std::function<bool()>& cancelled);
// The same, with the open file's status before the first read and after the last.
ZVBytes sha256OfFile(const std::string& path, const std::function<bool()>& cancelled, std::vector<uint8_t>& buffer,
                     struct stat& before, struct stat& after);

// A u16 length (not 0) and that many bytes of UTF-8 at offset; with requireAbsolutePath the
// text must also be a valid local absolute path. The offset moves past the text on success and
// past the length field on a failure after it.
std::optional<std::string> readLengthPrefixedText(ZVByteView payload, size_t& offset, bool requireAbsolutePath);

// The last component of a peer path, with "/" and "\" as separators and trailing ones removed.
std::string remotePathLastComponent(std::string_view path);
// The text before the first "/" of a relative path (all of it without one).
std::string relativePathFirstComponent(std::string_view path);

}  // namespace corvessa
