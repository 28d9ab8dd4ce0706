#include "platform/MediaTime.h"

#include <limits>
#include <numeric>

namespace corvessa::platform {

namespace {

using Wide = __int128;

bool fits64(Wide value) {
    return value >= Wide(std::numeric_limits<int64_t>::min()) && value <= Wide(std::numeric_limits<int64_t>::max());
}

// value x to / from, rounded half away from zero.
Wide rescaleRounded(int64_t value, int32_t from, int32_t to) {
    Wide numerator = Wide(value) * to;
    Wide quotient = numerator / from;
    Wide remainder = numerator % from;
    if (remainder != 0 && (remainder < 0 ? -remainder : remainder) * 2 >= from) quotient += numerator < 0 ? -1 : 1;
    return quotient;
}

int32_t commonTimescale(int32_t a, int32_t b) {
    if (a == b) return a;
    int64_t lcm = std::lcm(int64_t(a), int64_t(b));
    if (lcm <= std::numeric_limits<int32_t>::max()) return int32_t(lcm);
    return a > b ? a : b;
}

MediaTime combine(const MediaTime& a, const MediaTime& b, bool subtract) {
    if (!a.isNumeric() || !b.isNumeric()) return MediaTime::invalid();
    int32_t timescale = commonTimescale(a.timescale, b.timescale);
    Wide left = rescaleRounded(a.value, a.timescale, timescale);
    Wide right = rescaleRounded(b.value, b.timescale, timescale);
    Wide sum = subtract ? left - right : left + right;
    if (!fits64(sum)) return MediaTime::invalid();
    return MediaTime::make(int64_t(sum), timescale);
}

}  // namespace

MediaTime MediaTime::fromNanoseconds(uint64_t nanoseconds) {
    uint64_t capped = nanoseconds > uint64_t(std::numeric_limits<int64_t>::max()) ? uint64_t(std::numeric_limits<int64_t>::max())
                                                                                   : nanoseconds;
    return make(int64_t(capped), 1000000000);
}

double MediaTime::seconds() const {
    if (!isNumeric()) return 0;
    return double(value) / double(timescale);
}

MediaTime MediaTime::convertScale(int32_t newTimescale) const {
    if (!isNumeric() || newTimescale <= 0) return invalid();
    Wide scaled = Wide(value) * newTimescale / timescale;  // C++ division rounds toward zero
    if (!fits64(scaled)) return invalid();
    return make(int64_t(scaled), newTimescale);
}

MediaTime operator+(const MediaTime& a, const MediaTime& b) { return combine(a, b, false); }
MediaTime operator-(const MediaTime& a, const MediaTime& b) { return combine(a, b, true); }

std::strong_ordering compare(const MediaTime& a, const MediaTime& b) {
    bool an = a.isNumeric(), bn = b.isNumeric();
    if (!an || !bn) return an == bn ? std::strong_ordering::equal : (an ? std::strong_ordering::greater : std::strong_ordering::less);
    Wide left = Wide(a.value) * b.timescale;
    Wide right = Wide(b.value) * a.timescale;
    return left < right ? std::strong_ordering::less : (left > right ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace corvessa::platform
