#include "files/storage/ZVFileReason.h"

#include <array>

namespace corvessa {

std::optional<ZVFileReason> fileReasonFromRaw(uint32_t raw) {
    if (raw > uint32_t(ZVFileReason::sourceChanged)) return std::nullopt;
    return ZVFileReason(raw);
}

const char* fileReasonName(uint32_t raw) {
    static constexpr std::array<const char*, 14> names{
        "none",    "unspecified",   "signInRequired", "diskFull", "notWritable",  "notFound",     "accessDenied",
        "inUse",   "alreadyExists", "cancelled",      "busy",     "protocol",     "verifyFailed", "sourceChanged",
    };
    return raw <= 1 || raw >= names.size() ? "unspecified" : names[raw];
}

ZVFileReason fileReasonForErrno(int32_t error, bool writing) {
    switch (error) {
        case 0: return ZVFileReason::none;
        case 1:   // EPERM
        case 13:  // EACCES
            return writing ? ZVFileReason::notWritable : ZVFileReason::accessDenied;
        case 2:   // ENOENT
        case 20:  // ENOTDIR
            return ZVFileReason::notFound;
        case 12:  // ENOMEM
        case 23:  // ENFILE
        case 24:  // EMFILE
        case 35:  // EAGAIN
            return ZVFileReason::busy;
        case 16:  // EBUSY
        case 26:  // ETXTBSY
            return ZVFileReason::inUse;
        case 17:  // EEXIST
        case 66:  // ENOTEMPTY
            return ZVFileReason::alreadyExists;
        case 28:  // ENOSPC
        case 69:  // EDQUOT
            return ZVFileReason::diskFull;
        case 30: return ZVFileReason::notWritable;  // EROFS
        case 89: return ZVFileReason::cancelled;    // ECANCELED
        default: return ZVFileReason::unspecified;
    }
}

}  // namespace corvessa
