// The software scaler, colour converter and colour stage, and the input frame geometry.
#include <gtest/gtest.h>

#include <cmath>

#include "host/media/ZVBGRAColorConverter.h"
#include "host/media/ZVBGRAScaler.h"
#include "host/media/ZVInputFrameGeometry.h"

using namespace corvessa;
using platform::AttachmentMode;
using platform::ColorSpace;
using platform::PixelBuffer;
namespace PixelFormat = platform::PixelFormat;
namespace AttachmentKey = platform::AttachmentKey;

namespace {

std::shared_ptr<PixelBuffer> filled(int64_t width, int64_t height, uint8_t b, uint8_t g, uint8_t r) {
    auto buffer = PixelBuffer::create(PixelFormat::bgra, width, height);
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            uint8_t* p = buffer->baseAddress() + y * buffer->bytesPerRow() + x * 4;
            p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
        }
    }
    return buffer;
}

}  // namespace

TEST(BGRAScaler, ScalesCopiesAndKeepsColourAttachments) {
    ZVBGRAScaler scaler(1440, 900, 3);
    auto source = filled(2880, 1800, 10, 200, 60);
    source->setAttachment(AttachmentKey::colorSpace, ColorSpace::displayP3(), AttachmentMode::shouldPropagate);
    source->setAttachment(AttachmentKey::transferFunction, std::string("IEC_sRGB"), AttachmentMode::shouldNotPropagate);
    source->setAttachment("Other", std::string("x"), AttachmentMode::shouldPropagate);
    auto scaled = scaler.scale(source);
    ASSERT_EQ(scaled->width(), 1440);
    ASSERT_EQ(scaled->height(), 900);
    const uint8_t* middle = scaled->baseAddress() + 450 * scaled->bytesPerRow() + 720 * 4;
    EXPECT_NEAR(middle[0], 10, 1);
    EXPECT_NEAR(middle[1], 200, 1);
    EXPECT_NEAR(middle[2], 60, 1);
    EXPECT_TRUE(scaled->attachment(AttachmentKey::colorSpace));
    ASSERT_TRUE(scaled->attachment(AttachmentKey::transferFunction));
    EXPECT_EQ(scaled->attachment(AttachmentKey::transferFunction)->mode, AttachmentMode::shouldNotPropagate);
    EXPECT_FALSE(scaled->attachment("Other"));
    // Same size: an exact copy into a buffer of the pool.
    auto same = filled(1440, 900, 1, 2, 3);
    same->baseAddress()[5] = 99;
    auto copied = scaler.scale(same);
    EXPECT_NE(copied.get(), same.get());
    EXPECT_EQ(copied->baseAddress()[5], 99);
    // Three outputs alive: the fourth is refused instead of growing the pool.
    auto third = scaler.scale(same);
    try {
        scaler.scale(same);
        FAIL() << "a fourth live buffer was allocated";
    } catch (const ZVBGRAScalerError& error) {
        EXPECT_EQ(error.kind(), ZVBGRAScalerError::Kind::allocationFailed);
        EXPECT_EQ(std::string(error.what()), "could not allocate BGRA destination buffer: -6689");
    }
}

TEST(BGRAScaler, RefusesWhatItCannotScale) {
    ZVBGRAScaler scaler(64, 64, 3);
    auto planar = PixelBuffer::create(PixelFormat::nv12VideoRange, 64, 64);
    try {
        scaler.scale(planar);
        FAIL();
    } catch (const ZVBGRAScalerError& error) {
        EXPECT_EQ(std::string(error.what()), "unsupported source pixel format: 875704438");
    }
    std::vector<uint8_t> memory(64 * 4 * 64);
    auto narrow = PixelBuffer::wrap(PixelFormat::bgra, 64, 64, {{memory.data(), 100, 64, 64}}, nullptr);
    EXPECT_THROW(
        {
            try {
                scaler.scale(narrow);
            } catch (const ZVBGRAScalerError& error) {
                EXPECT_EQ(error.kind(), ZVBGRAScalerError::Kind::invalidSourceLayout);
                throw;
            }
        },
        ZVBGRAScalerError);
    EXPECT_THROW(ZVBGRAScaler(0, 10, 3), ZVBGRAScalerError);
    EXPECT_THROW(ZVBGRAScaler(10, 10, 0), ZVBGRAScalerError);
}

TEST(BGRAColorConverter, DimensionLimits) {
    struct Case {
        int64_t width, height;
        bool made;
    };
    for (const auto& c : {Case{33554433, 1, false}, Case{8192, 4097, false}, Case{0, 1, false}, Case{64, 0, false}}) {
        EXPECT_THROW(ZVBGRAColorConverter(c.width, c.height, ColorSpace::displayP3(), ColorSpace::sRGB()),
                     ZVBGRAColorConverterError);
    }
    // The largest frame of 128 MiB is allowed; its pool allocates lazily.
    EXPECT_NO_THROW(ZVBGRAColorConverter(8192, 4096, ColorSpace::displayP3(), ColorSpace::sRGB()));
}

TEST(SoftwareBGRAColorStage, PassesSRGBAndGreyConvertsOtherRGBAndCaches) {
    ZVSoftwareBGRAColorStage stage;
    auto noFallback = [] { return ColorSpace::Ref(); };
    struct Case {
        std::string name;
        ColorSpace::Ref space;
        bool converted;
    };
    const Case cases[] = {{"sRGB", ColorSpace::sRGB(), false},
                          {"grey", ColorSpace::genericGray(), false},
                          {"P3", ColorSpace::displayP3(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = filled(32, 16, 20, 40, 230);
        frame->setAttachment(AttachmentKey::colorSpace, c.space, AttachmentMode::shouldPropagate);
        auto out = stage.process(frame, *frame, true, noFallback);
        EXPECT_EQ(out != frame, c.converted);
        if (c.converted) {
            auto tag = out->attachment(AttachmentKey::colorSpace);
            ASSERT_TRUE(tag);
            EXPECT_TRUE(platform::sameColorSpace(std::get<ColorSpace::Ref>(tag->value), ColorSpace::sRGB()));
            EXPECT_EQ(std::get<std::string>(out->attachment(AttachmentKey::colorPrimaries)->value), "ITU_R_709_2");
            EXPECT_EQ(std::get<std::string>(out->attachment(AttachmentKey::transferFunction)->value), "IEC_sRGB");
            // P3 red in sRGB is more saturated: red stays at the top, green and blue drop.
            EXPECT_GE(out->baseAddress()[2], 230);
        }
    }
    // Same size and space: the cached converter; a new size: a new one.
    auto p3 = filled(32, 16, 1, 2, 3);
    p3->setAttachment(AttachmentKey::colorSpace, ColorSpace::displayP3(), AttachmentMode::shouldPropagate);
    stage.process(p3, *p3, true, noFallback);
    const auto* cached = stage.cachedConverter();
    ASSERT_TRUE(cached);
    stage.process(p3, *p3, true, noFallback);
    EXPECT_EQ(stage.cachedConverter(), cached);
    auto bigger = filled(64, 16, 1, 2, 3);
    bigger->setAttachment(AttachmentKey::colorSpace, ColorSpace::displayP3(), AttachmentMode::shouldPropagate);
    stage.process(bigger, *bigger, true, noFallback);
    EXPECT_EQ(stage.cachedConverter()->width(), 64);
    // Disabled: unchanged and the cache survives.
    EXPECT_EQ(stage.process(p3, *p3, false, noFallback), p3);
    EXPECT_TRUE(stage.cachedConverter());
    // Attributes naming a space, only some of them, or none with the display's space.
    auto tagged = filled(8, 8, 1, 2, 3);
    tagged->setAttachment(AttachmentKey::colorPrimaries, std::string("P3_D65"), AttachmentMode::shouldPropagate);
    tagged->setAttachment(AttachmentKey::transferFunction, std::string("IEC_sRGB"), AttachmentMode::shouldPropagate);
    EXPECT_EQ(stage.process(tagged, *tagged, true, noFallback), tagged);  // no matrix: unchanged
    EXPECT_FALSE(stage.cachedConverter());
    tagged->setAttachment(AttachmentKey::yCbCrMatrix, std::string("ITU_R_709_2"), AttachmentMode::shouldPropagate);
    EXPECT_NE(stage.process(tagged, *tagged, true, noFallback), tagged);
    auto bare = filled(8, 8, 1, 2, 3);
    EXPECT_EQ(stage.process(bare, *bare, true, noFallback), bare);
    EXPECT_NE(stage.process(bare, *bare, true, [] { return ColorSpace::displayP3(); }), bare);
    auto planar = PixelBuffer::create(PixelFormat::nv12VideoRange, 8, 8);
    EXPECT_EQ(stage.process(planar, *planar, true, noFallback), planar);
    EXPECT_FALSE(stage.cachedConverter());
}

TEST(InputFrameGeometry, MapsBetweenDisplayAndFrame) {
    auto geometry = ZVInputFrameGeometry::make(1920, 1080, {0, 0, 1920, 1080}, {0, 0, 1440, 810});
    ASSERT_TRUE(geometry);
    struct Case {
        double x, y;
        uint32_t nx, ny;
    };
    for (const auto& c : {Case{720, 405, 32768, 32768}, Case{-50, 2000, 0, 65535}, Case{1440, 0, 65535, 0}}) {
        auto point = geometry->normalizedFramePoint(c.x, c.y);
        ASSERT_TRUE(point);
        EXPECT_EQ(point->first, c.nx);
        EXPECT_EQ(point->second, c.ny);
    }
    EXPECT_FALSE(geometry->normalizedFramePoint(NAN, 1));
    auto back = geometry->displayPoint(32768, 0);
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->first, 720, 0.1);
    // Letterboxed content as the X capture places a 1280x1024 display in a 1280x720 frame: the
    // picture's edges map to the display's edges, the bands clamp to them.
    auto boxed = ZVInputFrameGeometry::make(1280, 720, {190, 0, 900, 720}, {100, 0, 1280, 1024});
    ASSERT_TRUE(boxed);
    EXPECT_EQ(*boxed->displayPoint(0, 0), std::make_pair(100.0, 0.0));
    EXPECT_NEAR(boxed->displayPoint(9728, 0)->first, 100, 0.5);
    EXPECT_NEAR(boxed->displayPoint(32768, 32768)->first, 740, 0.5);
    EXPECT_NEAR(boxed->displayPoint(32768, 32768)->second, 512, 0.5);
    EXPECT_EQ(*boxed->displayPoint(65535, 65535), std::make_pair(1380.0, 1024.0));
    EXPECT_EQ(*boxed->normalizedFramePoint(100, 0), std::make_pair(9728u, 0u));
    EXPECT_FALSE(ZVInputFrameGeometry::make(1920, 1080, {0, 0, 1921, 1080}, {0, 0, 1, 1}));
    EXPECT_FALSE(ZVInputFrameGeometry::make(1920, 1080, {0, 0, 0, 1080}, {0, 0, 1, 1}));
    // From frame information: the content rectangle in points times the scale factor.
    auto info = ZVInputFrameGeometry::fromFrameInfo(platform::Rect{0, 0, 960, 540}, 2.0, 1920, 1080, {0, 0, 960, 540});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->contentRectInFramePixels, (platform::Rect{0, 0, 1920, 1080}));
    EXPECT_FALSE(ZVInputFrameGeometry::fromFrameInfo(platform::Rect{0, 0, 960, 540}, 0.0, 1920, 1080, {0, 0, 9, 9}));
    EXPECT_FALSE(ZVInputFrameGeometry::fromFrameInfo(std::nullopt, 1.0, 1920, 1080, {0, 0, 9, 9}));
}
