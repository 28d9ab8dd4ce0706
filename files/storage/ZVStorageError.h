#pragma once
// The errors of the storage layer. Codes leave the process in the macOS numbering, so a peer or
// a stored record reads the same number on either platform: a failing system call's errno goes
// through portableErrno, and the layer's own refusals are the named codes below.
#include <exception>
#include <stdexcept>
#include <string>

namespace corvessa {

struct ZVPosixCode {
    static constexpr int notPermitted = 1;       // EPERM
    static constexpr int noEntry = 2;            // ENOENT
    static constexpr int io = 5;                 // EIO
    static constexpr int accessDenied = 13;      // EACCES
    static constexpr int exists = 17;            // EEXIST
    static constexpr int notDirectory = 20;      // ENOTDIR
    static constexpr int invalidArgument = 22;   // EINVAL
    static constexpr int fileTooLarge = 27;      // EFBIG
    static constexpr int loop = 62;              // ELOOP
    static constexpr int notEmpty = 66;          // ENOTEMPTY
    static constexpr int stale = 70;             // ESTALE
    static constexpr int cancelled = 89;         // ECANCELED
    static constexpr int badMessage = 94;        // EBADMSG
};

// A POSIX error of the storage layer; code is a macOS error number.
class ZVPosixError : public std::runtime_error {
public:
    explicit ZVPosixError(int code);
    int code() const { return code_; }

private:
    int code_;
};

// The error of a failed system call: its errno in the macOS numbering, EIO when errno holds no
// known code (0 included).
ZVPosixError posixErrorFromErrno(int linuxErrno);
[[noreturn]] void throwErrno();
[[noreturn]] inline void throwPosix(int code) { throw ZVPosixError(code); }

// The work was cancelled by its owner while a file was being copied.
struct ZVUserCancelledError : std::runtime_error {
    ZVUserCancelledError() : std::runtime_error("the operation was cancelled") {}
};

// A stored record is malformed or sits under a name that is not its own.
struct ZVCorruptFileError : std::runtime_error {
    ZVCorruptFileError() : std::runtime_error("the file is corrupt") {}
};

// A sealed box could not be opened: too short to hold a nonce and a tag, or not authentic.
class ZVSealedBoxError : public std::runtime_error {
public:
    enum class Kind { incorrectParameterSize, authenticationFailure };
    explicit ZVSealedBoxError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace corvessa
