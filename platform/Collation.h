#pragma once
// Text order as the user's locale sorts names, over ICU: the current locale's collator at
// secondary strength, so that letters differing only in case compare equal while accents still
// count. Also the strict UTF-8 check that every name and path must pass before it is text.
#include <string>
#include <string_view>

namespace corvessa::platform {

class Collation {
public:
    // The collation of the current locale, opened once per process.
    static const Collation& current();

    // Negative, zero or positive as a sorts before, with or after b. Text that is not UTF-8
    // compares by its bytes after every UTF-8 text.
    int compare(std::string_view a, std::string_view b) const;
    // Bytes that order (by plain byte comparison) as compare orders the texts; empty for text
    // that is not UTF-8.
    std::string sortKey(std::string_view text) const;

private:
    Collation() = default;
};

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text);

}  // namespace corvessa::platform
