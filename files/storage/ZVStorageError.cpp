#include "files/storage/ZVStorageError.h"

#include <cerrno>

#include "platform/Errno.h"

namespace corvessa {

ZVPosixError::ZVPosixError(int code)
    : std::runtime_error("POSIX error " + std::to_string(code)), code_(code) {}

ZVPosixError posixErrorFromErrno(int linuxErrno) {
    return ZVPosixError(linuxErrno == 0 ? ZVPosixCode::io : platform::portableErrno(linuxErrno));
}

void throwErrno() { throw posixErrorFromErrno(errno); }

ZVSealedBoxError::ZVSealedBoxError(Kind kind)
    : std::runtime_error(kind == Kind::incorrectParameterSize ? "sealed box too short" : "authentication failed"),
      kind_(kind) {}

}  // namespace corvessa
