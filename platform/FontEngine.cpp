#include "platform/FontEngine.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>
#include <fontconfig/fontconfig.h>

namespace corvessa::platform {

namespace {

// The faces must show both the Latin captions and the Chinese ones.
constexpr FcChar32 kLatinProbe = 'A';
constexpr FcChar32 kCjkProbe = 0x4E2D;  // 中

// The first installed font of the generic family (fontconfig's order for a Chinese locale) that
// covers both scripts; else the best match of the family; else none.
std::optional<std::pair<std::string, int>> findFace(const char* family) {
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return std::nullopt;
    std::optional<std::pair<std::string, int>> found;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>("zh-cn"));
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* fonts = FcFontSort(config, pattern, FcFalse, nullptr, &result);
    auto faceOf = [](FcPattern* font) -> std::optional<std::pair<std::string, int>> {
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) return std::nullopt;
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        return std::make_pair(std::string(reinterpret_cast<const char*>(file)), index);
    };
    if (fonts) {
        for (int i = 0; i < fonts->nfont && !found; ++i) {
            FcCharSet* characters = nullptr;
            if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &characters) != FcResultMatch) continue;
            if (FcCharSetHasChar(characters, kLatinProbe) && FcCharSetHasChar(characters, kCjkProbe)) {
                found = faceOf(fonts->fonts[i]);
            }
        }
        if (!found && fonts->nfont > 0) found = faceOf(fonts->fonts[0]);
        FcFontSetDestroy(fonts);
    }
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return found;
}

}  // namespace

std::shared_ptr<FontEngine> FontEngine::shared() {
    static std::shared_ptr<FontEngine> engine = []() -> std::shared_ptr<FontEngine> {
        if (TTF_WasInit() == 0 && TTF_Init() != 0) return nullptr;
        auto proportional = findFace("sans-serif");
        if (!proportional) return nullptr;
        auto monospaced = findFace("monospace");
        if (!monospaced) monospaced = proportional;
        auto made = std::shared_ptr<FontEngine>(new FontEngine(Face{proportional->first, proportional->second},
                                                               Face{monospaced->first, monospaced->second}));
        // A face that cannot be opened is as good as none.
        std::lock_guard<std::mutex> guard(made->lock_);
        if (!made->open(Font::system(13))) return nullptr;
        return made;
    }();
    return engine;
}

FontEngine::~FontEngine() {
    for (auto& [key, font] : fonts_) TTF_CloseFont(font);
}

TTF_Font* FontEngine::open(const Font& font) {
    int pixels = std::max(1, int(std::lround(font.size)));
    auto key = std::make_tuple(int(font.family), pixels, int(font.weight));
    if (auto found = fonts_.find(key); found != fonts_.end()) return found->second;
    const Face& face = font.family == FontFamily::monospaced ? monospaced_ : proportional_;
    // Sizes are points, shown one point to a pixel: SDL2_ttf's 72 dpi makes them the same.
    TTF_Font* opened = TTF_OpenFontIndex(face.path.c_str(), pixels, face.index);
    if (!opened) return nullptr;
    TTF_SetFontHinting(opened, TTF_HINTING_LIGHT);
    // The faces have no semibold cut; emboldening stands in for it.
    if (font.weight == FontWeight::semibold) TTF_SetFontStyle(opened, TTF_STYLE_BOLD);
    fonts_.emplace(key, opened);
    return opened;
}

double FontEngine::width(std::string_view text, const Font& font) {
    if (text.empty()) return 0;
    std::string line(text);
    std::lock_guard<std::mutex> guard(lock_);
    TTF_Font* opened = open(font);
    int width = 0;
    int height = 0;
    if (!opened || TTF_SizeUTF8(opened, line.c_str(), &width, &height) != 0) return 0;
    return double(width);
}

double FontEngine::lineHeight(const Font& font) {
    std::lock_guard<std::mutex> guard(lock_);
    TTF_Font* opened = open(font);
    return opened ? double(TTF_FontHeight(opened)) : std::ceil(font.size * 1.2);
}

SDL_Surface* FontEngine::render(std::string_view text, const Font& font, Color color) {
    if (text.empty()) return nullptr;
    std::string line(text);
    auto component = [](double value) { return Uint8(std::lround(std::clamp(value, 0.0, 1.0) * 255)); };
    SDL_Color drawn{component(color.red), component(color.green), component(color.blue), component(color.alpha)};
    std::lock_guard<std::mutex> guard(lock_);
    TTF_Font* opened = open(font);
    return opened ? TTF_RenderUTF8_Blended(opened, line.c_str(), drawn) : nullptr;
}

std::string FontEngine::describe() const {
    return proportional_.path + "#" + std::to_string(proportional_.index) + ", " + monospaced_.path + "#" +
           std::to_string(monospaced_.index);
}

}  // namespace corvessa::platform
