#pragma once
// The machine's fonts through SDL2_ttf: a proportional and a monospaced face that cover Latin and
// CJK text, found with fontconfig, opened once per size and weight (semibold is emboldened), to
// measure lines and to render them as pixels. Characters a face lacks (the hotkeys' modifier
// symbols) come from the next installed font that has them. Any thread; the engine serialises
// its own use.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/Text.h"
#include "platform/ViewModel.h"

struct SDL_Surface;
typedef struct _TTF_Font TTF_Font;

namespace corvessa::platform {

class FontEngine : public TextMeasurer {
public:
    // The process's engine, or none when SDL2_ttf cannot start or no font file is found.
    static std::shared_ptr<FontEngine> shared();
    ~FontEngine() override;
    FontEngine(const FontEngine&) = delete;
    FontEngine& operator=(const FontEngine&) = delete;

    double width(std::string_view text, const Font& font) override;
    double lineHeight(const Font& font) override;

    // The line drawn in `color` with an alpha channel (32-bit ARGB), as wide as width() and as
    // high as lineHeight(); none for an empty text or a failure. The caller frees it.
    SDL_Surface* render(std::string_view text, const Font& font, Color color);

    // Whether a font in use has a glyph for the character (the font's own or a fallback's).
    bool provides(uint32_t character, const Font& font);

    // The font files in use (path and face index), for diagnostics.
    std::string describe() const;

private:
    struct Face {
        std::string path;
        int index = 0;
        bool operator==(const Face&) const = default;
    };
    // A piece of the line drawn in one font.
    struct Run {
        std::string text;
        TTF_Font* font = nullptr;
    };
    FontEngine(Face proportional, Face monospaced, std::vector<std::pair<Face, std::vector<uint32_t>>> fallbacks)
        : proportional_(std::move(proportional)), monospaced_(std::move(monospaced)), fallbacks_(std::move(fallbacks)) {}
    // Under lock_.
    TTF_Font* open(const Font& font);
    TTF_Font* openFace(const Face& face, const Font& font);
    std::vector<Run> runs(std::string_view text, const Font& font);

    mutable std::mutex lock_;
    Face proportional_;
    Face monospaced_;
    // Faces for characters the main ones lack, each with the characters of interest it covers.
    std::vector<std::pair<Face, std::vector<uint32_t>>> fallbacks_;
    std::map<std::tuple<std::string, int, int, int>, TTF_Font*> fonts_;
};

}  // namespace corvessa::platform
