#pragma once
// An error as the file services receive it from the system: a domain and a code, possibly
// wrapping the error underneath it. Our own file operations report POSIX errors; the Cocoa
// domain keeps the file-manager codes a peer's or a stored error may carry.
#include <cstdint>
#include <memory>
#include <optional>

namespace corvessa {

struct ZVSystemError {
    enum class Domain { posix, cocoa, other };

    Domain domain = Domain::posix;
    int64_t code = 0;
    std::shared_ptr<const ZVSystemError> underlying;

    static ZVSystemError posix(int32_t code) { return ZVSystemError{Domain::posix, code, nullptr}; }
};

// The POSIX error number (macOS numbering) of a system error: a POSIX error's code, else a
// non-zero POSIX code underneath it, else the file-manager table for Cocoa codes, else EIO (5).
// A code outside the signed 32-bit range gives EIO.
int32_t posixErrorCode(const ZVSystemError& error);

}  // namespace corvessa
