#pragma once
// A rational media time (value / timescale seconds) as capture, encoding and sending pass it
// around. Arithmetic keeps an exact common timescale when one fits in 32 bits, otherwise the
// larger of the two with rounding half away from zero; an overflow gives an invalid time.
#include <compare>
#include <cstdint>

namespace corvessa::platform {

struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;
    bool valid = false;

    static MediaTime make(int64_t value, int32_t timescale) {
        MediaTime time;
        time.value = value;
        time.timescale = timescale;
        time.valid = timescale > 0;
        return time;
    }
    static MediaTime invalid() { return MediaTime{}; }
    static MediaTime zero() { return make(0, 1); }
    static MediaTime fromNanoseconds(uint64_t nanoseconds);

    // A time that arithmetic and comparison can use.
    bool isNumeric() const { return valid && timescale > 0; }
    double seconds() const;
    // The same instant in another timescale, rounded toward zero; invalid on overflow.
    MediaTime convertScale(int32_t newTimescale) const;
};

MediaTime operator+(const MediaTime& a, const MediaTime& b);
MediaTime operator-(const MediaTime& a, const MediaTime& b);
// Invalid times order before every numeric time and equal each other.
std::strong_ordering compare(const MediaTime& a, const MediaTime& b);
inline bool operator==(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }

}  // namespace corvessa::platform
