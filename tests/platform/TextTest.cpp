// Lines of text: character boundaries of UTF-8, shortening with an ellipsis at the end or in the
// middle so a line never outgrows its place, and the machine's font engine, which must draw the
// Chinese captions with real glyphs.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include "platform/Canvas.h"
#include "platform/FontEngine.h"
#include "platform/Text.h"

namespace corvessa::platform {
namespace {

class FixedText : public ::testing::Test {
protected:
    void SetUp() override { setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(0.5)); }
    void TearDown() override { setTextMeasurer(nullptr); }
};

TEST(TextBoundaries, CodePointsAndStrayBytes) {
    EXPECT_EQ(characterBoundaries("ab"), (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(characterBoundaries("a中b"), (std::vector<size_t>{0, 1, 4, 5}));
    EXPECT_EQ(characterBoundaries("😀"), (std::vector<size_t>{0, 4}));
    // A lead byte without its continuation, and a lone continuation byte, count one each.
    EXPECT_EQ(characterBoundaries("\xE4\xB8" "a\x80"), (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(characterBoundaries(""), (std::vector<size_t>{0}));
}

TEST_F(FixedText, ShorteningKeepsTheLineInsideItsWidth) {
    // 13-point font: 6.5 points a character.
    const Font font = Font::system(13);
    struct Case {
        std::string text;
        double width;
        LineBreak lineBreak;
        std::string shown;
    };
    const Case cases[] = {
        {"Disconnect", 65, LineBreak::truncateTail, "Disconnect"},
        {"Disconnect", 64.9, LineBreak::truncateTail, "Disconne…"},
        {"Disconnect", 39, LineBreak::truncateTail, "Disco…"},
        {"10.0.0.8:4000", 52, LineBreak::truncateMiddle, "10.0…000"},
        {"10.0.0.8:4000", 58.5, LineBreak::truncateMiddle, "10.0…4000"},
        {"正在连接远端设备", 39, LineBreak::truncateTail, "正在连接远…"},
        {"abc", 6.5, LineBreak::truncateTail, "…"},
        {"abc", 6, LineBreak::truncateTail, ""},
        {"", 0, LineBreak::truncateTail, ""},
    };
    for (const auto& c : cases) {
        std::string shown = truncatedText(c.text, font, c.width, c.lineBreak);
        EXPECT_EQ(shown, c.shown) << c.text << " in " << c.width;
        EXPECT_LE(textMeasurer()->width(shown, font), c.width);
    }
    EXPECT_EQ(textSize("abc", font).width, 20);  // 19.5 rounded up
    EXPECT_EQ(textSize("abc", font).height, 16);
}

TEST_F(FixedText, TextIsClippedToItsRectangleAndToTheViewsAroundIt) {
    RecordingCanvas canvas(Rect{0, 0, 400, 300});
    canvas.setOrigin(Point{100, 100});
    canvas.pushClip(Rect{0, 0, 50, 50});
    std::string shown = canvas.drawText("A caption far too long", Font::system(10), Color{}, Rect{10, 10, 200, 20},
                                        TextAlignment::center);
    canvas.popClip();
    ASSERT_EQ(canvas.operations.size(), 1u);
    EXPECT_EQ(shown, "A caption far too long");
    // Centred in its rectangle; drawn only where both its rectangle and the clip allow.
    EXPECT_EQ(canvas.operations[0].rect.x, 100 + 10 + std::round((200 - 110) / 2.0));
    EXPECT_EQ(canvas.operations[0].clip, (Rect{110, 110, 40, 20}));
}

TEST(FontEngine, DrawsLatinAndChineseWithRealGlyphs) {
    auto engine = FontEngine::shared();
    ASSERT_TRUE(engine) << "no font covering Latin and CJK is installed";
    const Font font = Font::system(13);
    auto pixels = [&](const std::string& text) {
        SDL_Surface* surface = engine->render(text, font, Color{1, 1, 1, 1});
        EXPECT_TRUE(surface);
        std::vector<uint8_t> bytes;
        if (!surface) return bytes;
        SDL_Surface* argb = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ARGB8888, 0);
        for (int y = 0; y < argb->h; ++y) {
            auto* row = static_cast<const uint8_t*>(argb->pixels) + y * argb->pitch;
            bytes.insert(bytes.end(), row, row + argb->w * 4);
        }
        SDL_FreeSurface(argb);
        SDL_FreeSurface(surface);
        return bytes;
    };
    // Glyphs the font lacks all come out as the same box: real Chinese glyphs differ from those,
    // and from each other.
    auto chinese = pixels("断开连接");
    auto missing = pixels("\xEE\x80\x80\xEE\x80\x81\xEE\x80\x82\xEE\x80\x83");  // private-use characters
    auto other = pixels("文件传输");
    EXPECT_NE(chinese, missing);
    EXPECT_NE(chinese, other);
    // The hotkeys' modifier symbols come from another installed font when the main one lacks them.
    EXPECT_NE(pixels("\xE2\x8C\x83\xE2\x8C\xA5Z"), pixels("\xEE\x80\x80\xEE\x80\x81Z"));
    EXPECT_GT(engine->width("断开连接", font), engine->width("ab", font));
    // The status line's face is monospaced (to a pixel of hinting), the captions' is not.
    EXPECT_NEAR(engine->width("iiii", Font::monospaced(12)), engine->width("WWWW", Font::monospaced(12)), 1);
    EXPECT_GT(engine->width("WWWW", Font::system(12)), engine->width("iiii", Font::system(12)) + 8);
}

}  // namespace
}  // namespace corvessa::platform
