#include "files/storage/ZVSystemError.h"

namespace corvessa {

namespace {

constexpr int32_t kIO = 5;

int32_t narrowed(int64_t code) { return code >= INT32_MIN && code <= INT32_MAX ? int32_t(code) : kIO; }

int32_t cocoaFileCode(int64_t code) {
    switch (code) {
        case 4:     // no such file
        case 260:   // no such file (reading)
            return 2;
        case 255:   // locking
            return 16;
        case 257:   // no permission (reading)
        case 513:   // no permission (writing)
            return 13;
        case 258:   // invalid file name (reading)
        case 514:   // invalid file name (writing)
            return 22;
        case 516: return 17;   // file exists
        case 640: return 28;   // out of space
        case 642: return 30;   // read-only volume
        case 3072: return 89;  // user cancelled
        case 3328: return 45;  // feature unsupported
        default: return kIO;
    }
}

}  // namespace

int32_t posixErrorCode(const ZVSystemError& error) {
    if (error.domain == ZVSystemError::Domain::posix) return narrowed(error.code);
    if (error.underlying && error.underlying->domain == ZVSystemError::Domain::posix && error.underlying->code != 0) {
        return narrowed(error.underlying->code);
    }
    if (error.domain == ZVSystemError::Domain::cocoa) return cocoaFileCode(error.code);
    return kIO;
}

}  // namespace corvessa
