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

// Characters the captions may hold beyond Latin and CJK text: the modifier keys' symbols, the
// ellipsis, arrows and check mark the widgets draw, and the file panel's folder sign.
constexpr FcChar32 kSymbols[] = {0x2303, 0x2325, 0x2318, 0x21E7, 0x2191, 0x2193, 0x2190, 0x2192, 0x2026,
                                 0x00B7, 0x2713, 0x25B4, 0x25BE, 0x238B, 0x232B, 0x21A9, 0x1F4C1};

// Installed fonts that hold symbols of kSymbols, with the ones each holds (fontconfig's order).
std::vector<std::pair<std::string, std::pair<int, std::vector<uint32_t>>>> findSymbolFaces() {
    std::vector<std::pair<std::string, std::pair<int, std::vector<uint32_t>>>> faces;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return faces;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* fonts = FcFontSort(config, pattern, FcFalse, nullptr, &result);
    if (fonts) {
        for (int i = 0; i < fonts->nfont; ++i) {
            FcCharSet* characters = nullptr;
            FcChar8* file = nullptr;
            int index = 0;
            if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &characters) != FcResultMatch) continue;
            if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) != FcResultMatch || !file) continue;
            FcPatternGetInteger(fonts->fonts[i], FC_INDEX, 0, &index);
            std::vector<uint32_t> covered;
            for (FcChar32 symbol : kSymbols) {
                if (FcCharSetHasChar(characters, symbol)) covered.push_back(symbol);
            }
            if (!covered.empty()) {
                faces.push_back({std::string(reinterpret_cast<const char*>(file)), {index, std::move(covered)}});
            }
        }
        FcFontSetDestroy(fonts);
    }
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return faces;
}

uint32_t decodeAt(std::string_view text, size_t at, size_t length) {
    auto byte = [&](size_t i) { return uint32_t(static_cast<unsigned char>(text[at + i])); };
    switch (length) {
        case 2:
            return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3:
            return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        case 4:
            return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
        default:
            return byte(0);
    }
}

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
        std::vector<std::pair<Face, std::vector<uint32_t>>> fallbacks;
        for (auto& [path, entry] : findSymbolFaces()) {
            fallbacks.push_back({Face{path, entry.first}, std::move(entry.second)});
        }
        auto made = std::shared_ptr<FontEngine>(new FontEngine(Face{proportional->first, proportional->second},
                                                               Face{monospaced->first, monospaced->second},
                                                               std::move(fallbacks)));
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
    return openFace(font.family == FontFamily::monospaced ? monospaced_ : proportional_, font);
}

TTF_Font* FontEngine::openFace(const Face& face, const Font& font) {
    int pixels = std::max(1, int(std::lround(font.size)));
    auto key = std::make_tuple(face.path, face.index, pixels, int(font.weight));
    if (auto found = fonts_.find(key); found != fonts_.end()) return found->second;
    // Sizes are points, shown one point to a pixel: SDL2_ttf's 72 dpi makes them the same.
    TTF_Font* opened = TTF_OpenFontIndex(face.path.c_str(), pixels, face.index);
    if (!opened) return nullptr;
    TTF_SetFontHinting(opened, TTF_HINTING_LIGHT);
    // The faces have no semibold cut; emboldening stands in for it.
    if (font.weight == FontWeight::semibold) TTF_SetFontStyle(opened, TTF_STYLE_BOLD);
    fonts_.emplace(key, opened);
    return opened;
}

std::vector<FontEngine::Run> FontEngine::runs(std::string_view text, const Font& font) {
    std::vector<Run> pieces;
    TTF_Font* main = open(font);
    if (!main) return pieces;
    auto boundaries = characterBoundaries(text);
    for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
        size_t at = boundaries[i];
        size_t length = boundaries[i + 1] - at;
        uint32_t character = decodeAt(text, at, length);
        TTF_Font* chosen = main;
        if (!TTF_GlyphIsProvided32(main, character)) {
            for (const auto& [face, covered] : fallbacks_) {
                if (std::find(covered.begin(), covered.end(), character) == covered.end()) continue;
                if (TTF_Font* other = openFace(face, font)) chosen = other;
                break;
            }
        }
        if (pieces.empty() || pieces.back().font != chosen) pieces.push_back(Run{{}, chosen});
        pieces.back().text.append(text.substr(at, length));
    }
    return pieces;
}

bool FontEngine::provides(uint32_t character, const Font& font) {
    std::lock_guard<std::mutex> guard(lock_);
    TTF_Font* main = open(font);
    if (main && TTF_GlyphIsProvided32(main, character)) return true;
    for (const auto& [face, covered] : fallbacks_) {
        if (std::find(covered.begin(), covered.end(), character) != covered.end()) return true;
    }
    return false;
}

double FontEngine::width(std::string_view text, const Font& font) {
    if (text.empty()) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    double total = 0;
    for (const auto& run : runs(text, font)) {
        int width = 0;
        int height = 0;
        if (TTF_SizeUTF8(run.font, run.text.c_str(), &width, &height) == 0) total += width;
    }
    return total;
}

double FontEngine::lineHeight(const Font& font) {
    std::lock_guard<std::mutex> guard(lock_);
    TTF_Font* opened = open(font);
    return opened ? double(TTF_FontHeight(opened)) : std::ceil(font.size * 1.2);
}

SDL_Surface* FontEngine::render(std::string_view text, const Font& font, Color color) {
    if (text.empty()) return nullptr;
    auto component = [](double value) { return Uint8(std::lround(std::clamp(value, 0.0, 1.0) * 255)); };
    SDL_Color drawn{component(color.red), component(color.green), component(color.blue), component(color.alpha)};
    std::lock_guard<std::mutex> guard(lock_);
    TTF_Font* main = open(font);
    if (!main) return nullptr;
    auto pieces = runs(text, font);
    if (pieces.size() == 1) return TTF_RenderUTF8_Blended(main, pieces.front().text.c_str(), drawn);
    // Pieces in other fonts side by side on the main font's baseline.
    std::vector<SDL_Surface*> rendered;
    int width = 0;
    for (const auto& run : pieces) {
        SDL_Surface* piece = TTF_RenderUTF8_Blended(run.font, run.text.c_str(), drawn);
        rendered.push_back(piece);
        if (piece) width += piece->w;
    }
    int height = TTF_FontHeight(main);
    SDL_Surface* line = width > 0 ? SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888) : nullptr;
    int x = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        SDL_Surface* piece = rendered[i];
        if (!piece) continue;
        if (line) {
            SDL_SetSurfaceBlendMode(piece, SDL_BLENDMODE_NONE);
            SDL_Rect target{x, TTF_FontAscent(main) - TTF_FontAscent(pieces[i].font), piece->w, piece->h};
            SDL_BlitSurface(piece, nullptr, line, &target);
        }
        x += piece->w;
        SDL_FreeSurface(piece);
    }
    return line;
}

std::string FontEngine::describe() const {
    return proportional_.path + "#" + std::to_string(proportional_.index) + ", " + monospaced_.path + "#" +
           std::to_string(monospaced_.index);
}

}  // namespace corvessa::platform
