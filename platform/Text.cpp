#include "platform/Text.h"

#include <cmath>
#include <mutex>

#include "platform/FontEngine.h"

namespace corvessa::platform {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

std::mutex measurerLock;
std::shared_ptr<TextMeasurer>& installedMeasurer() {
    static std::shared_ptr<TextMeasurer> measurer;
    return measurer;
}

}  // namespace

std::vector<size_t> characterBoundaries(std::string_view text) {
    std::vector<size_t> boundaries;
    size_t at = 0;
    while (at < text.size()) {
        boundaries.push_back(at);
        auto lead = static_cast<unsigned char>(text[at]);
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        // A sequence cut short or with a bad continuation byte counts its lead byte alone.
        if (at + length > text.size()) length = 1;
        for (size_t next = 1; next < length; ++next) {
            if ((static_cast<unsigned char>(text[at + next]) & 0xC0) != 0x80) {
                length = 1;
                break;
            }
        }
        at += length;
    }
    boundaries.push_back(text.size());
    return boundaries;
}

double FixedAdvanceTextMeasurer::width(std::string_view text, const Font& font) {
    return double(characterBoundaries(text).size() - 1) * advance_ * font.size;
}

std::shared_ptr<TextMeasurer> textMeasurer() {
    {
        std::lock_guard<std::mutex> guard(measurerLock);
        if (auto measurer = installedMeasurer()) return measurer;
    }
    if (auto engine = FontEngine::shared()) return engine;
    static auto fallback = std::make_shared<FixedAdvanceTextMeasurer>(0.55);
    return fallback;
}

void setTextMeasurer(std::shared_ptr<TextMeasurer> measurer) {
    std::lock_guard<std::mutex> guard(measurerLock);
    installedMeasurer() = std::move(measurer);
}

TextSize textSize(std::string_view text, const Font& font) {
    auto measurer = textMeasurer();
    return TextSize{std::ceil(measurer->width(text, font)), std::ceil(measurer->lineHeight(font))};
}

std::string truncatedText(std::string_view text, const Font& font, double maxWidth, LineBreak lineBreak) {
    auto measurer = textMeasurer();
    if (measurer->width(text, font) <= maxWidth) return std::string(text);
    if (measurer->width(kEllipsis, font) > maxWidth) return {};
    auto boundaries = characterBoundaries(text);
    size_t characters = boundaries.size() - 1;
    // The shortening that keeps `kept` characters, and a binary search for the most that fit.
    auto shortened = [&](size_t kept) {
        if (lineBreak == LineBreak::truncateTail) {
            return std::string(text.substr(0, boundaries[kept])).append(kEllipsis);
        }
        size_t head = (kept + 1) / 2;
        size_t tail = kept - head;
        return std::string(text.substr(0, boundaries[head]))
            .append(kEllipsis)
            .append(text.substr(boundaries[characters - tail]));
    };
    size_t low = 0;  // fits
    size_t high = characters;  // the whole text does not fit
    while (high - low > 1) {
        size_t middle = (low + high) / 2;
        if (measurer->width(shortened(middle), font) <= maxWidth) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return shortened(low);
}

}  // namespace corvessa::platform
