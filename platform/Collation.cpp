#include "platform/Collation.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace corvessa::platform {

namespace {

struct CollatorCloser {
    void operator()(UCollator* collator) const { ucol_close(collator); }
};
using CollatorPointer = std::unique_ptr<UCollator, CollatorCloser>;

// The process's collator, opened and configured once; never used directly by callers.
const UCollator* prototype() {
    static CollatorPointer collator = [] {
        // The C and POSIX locales (ICU's en_US_POSIX) order by code point, capitals first; they
        // say nothing of a language, so names then follow the root order, as in any language.
        const char* locale = uloc_getDefault();
        if (!locale || std::strncmp(locale, "en_US_POSIX", 11) == 0) locale = "";
        UErrorCode status = U_ZERO_ERROR;
        CollatorPointer opened(ucol_open(locale, &status));
        if (U_FAILURE(status) || !opened) {
            status = U_ZERO_ERROR;
            opened.reset(ucol_open("", &status));  // the root order when the locale has none
        }
        if (opened) {
            status = U_ZERO_ERROR;
            ucol_setStrength(opened.get(), UCOL_SECONDARY);
        }
        return opened;
    }();
    return collator.get();
}

// Each thread sorts with its own copy, so that no state is ever shared between threads.
const UCollator* threadCollator() {
    thread_local CollatorPointer copy = [] {
        const UCollator* original = prototype();
        if (!original) return CollatorPointer();
        UErrorCode status = U_ZERO_ERROR;
        CollatorPointer cloned(ucol_clone(original, &status));
        return U_FAILURE(status) ? CollatorPointer() : std::move(cloned);
    }();
    return copy.get();
}

bool toUTF16(std::string_view text, std::vector<UChar>& out) {
    if (text.size() > size_t(INT32_MAX / 2)) return false;
    out.resize(text.size() + 1);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), int32_t(out.size()), &length, text.data(), int32_t(text.size()), &status);
    if (U_FAILURE(status)) return false;
    out.resize(size_t(length));
    return true;
}

}  // namespace

const Collation& Collation::current() {
    static const Collation collation;
    return collation;
}

int Collation::compare(std::string_view a, std::string_view b) const {
    bool validA = isValidUTF8(a), validB = isValidUTF8(b);
    if (validA != validB) return validA ? -1 : 1;
    const UCollator* collator = validA ? threadCollator() : nullptr;
    if (collator) {
        UErrorCode status = U_ZERO_ERROR;
        UCollationResult result =
            ucol_strcollUTF8(collator, a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), &status);
        if (U_SUCCESS(status)) return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
    }
    int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

std::string Collation::sortKey(std::string_view text) const {
    const UCollator* collator = threadCollator();
    thread_local std::vector<UChar> wide;
    if (!collator || !isValidUTF8(text) || !toUTF16(text, wide)) return {};
    std::string key(wide.size() * 4 + 16, '\0');
    for (;;) {
        int32_t needed = ucol_getSortKey(collator, wide.data(), int32_t(wide.size()),
                                         reinterpret_cast<uint8_t*>(key.data()), int32_t(key.size()));
        if (needed <= 0) return {};
        if (size_t(needed) <= key.size()) {
            key.resize(size_t(needed) - 1);  // without the terminating zero byte
            return key;
        }
        key.resize(size_t(needed));
    }
}

bool isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    if (text.size() > size_t(INT32_MAX)) return false;
    int32_t length = int32_t(text.size());
    int32_t at = 0;
    while (at < length) {
        UChar32 scalar;
        U8_NEXT(bytes, at, length, scalar);
        if (scalar < 0) return false;
    }
    return true;
}

}  // namespace corvessa::platform
