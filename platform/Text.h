#pragma once
// Fonts as the views name them, and how wide a line of text is in one: the layout reads widths
// through one process-wide measurer (the real fonts, or a fixed-advance one that tests install
// for exact numbers), and text too wide for its place is shortened with an ellipsis.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa::platform {

enum class FontFamily { system, monospaced };
enum class FontWeight { regular, semibold };

struct Font {
    FontFamily family = FontFamily::system;
    double size = 13;  // points
    FontWeight weight = FontWeight::regular;
    bool operator==(const Font&) const = default;

    static Font system(double size, FontWeight weight = FontWeight::regular) {
        return Font{FontFamily::system, size, weight};
    }
    static Font monospaced(double size, FontWeight weight = FontWeight::regular) {
        return Font{FontFamily::monospaced, size, weight};
    }
};

enum class TextAlignment { left, center, right };
// Where a line too long for its place loses characters.
enum class LineBreak { truncateTail, truncateMiddle };

struct TextSize {
    double width = 0;
    double height = 0;
};

class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    // The advance of the whole line in the font, in points.
    virtual double width(std::string_view text, const Font& font) = 0;
    // The height of one line of the font.
    virtual double lineHeight(const Font& font) = 0;
};

// Every character (a code point) advances `advance` x the font size, one line is 1.2 x the size:
// layouts come out in round numbers whatever fonts the machine has.
class FixedAdvanceTextMeasurer : public TextMeasurer {
public:
    explicit FixedAdvanceTextMeasurer(double advance = 0.5) : advance_(advance) {}
    double width(std::string_view text, const Font& font) override;
    double lineHeight(const Font& font) override { return font.size * 1.2; }

private:
    double advance_;
};

// The process's measurer: the one installed, else the font engine of the machine (with a
// fixed-advance fallback when no font can be opened). Any thread.
std::shared_ptr<TextMeasurer> textMeasurer();
// Installs a measurer for the process (none: back to the default).
void setTextMeasurer(std::shared_ptr<TextMeasurer> measurer);

// The size of one line of text, widths and heights rounded up to whole points.
TextSize textSize(std::string_view text, const Font& font);

// The text itself when it fits `maxWidth`, else the longest shortening with an ellipsis ("…")
// that fits, cut on character boundaries at the end or in the middle; empty when not even the
// ellipsis fits.
std::string truncatedText(std::string_view text, const Font& font, double maxWidth, LineBreak lineBreak);

// The byte offsets of the code points of a UTF-8 text (invalid bytes count as one each), with
// the text's size last.
std::vector<size_t> characterBoundaries(std::string_view text);

}  // namespace corvessa::platform
