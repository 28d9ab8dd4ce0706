// Media time arithmetic, pixel buffer pools, the conversion paths (whole or in bands of rows) and
// colour-space conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/ColorSpace.h"
#include "platform/ImageScaler.h"
#include "platform/MediaTime.h"
#include "platform/PixelBuffer.h"

using namespace corvessa::platform;

TEST(MediaTime, ArithmeticKeepsExactTimescalesAndRefusesOverflow) {
    struct Case {
        MediaTime a, b;
        MediaTime sum;
    };
    const Case cases[] = {
        {MediaTime::make(1, 60), MediaTime::make(1, 30), MediaTime::make(3, 60)},
        {MediaTime::make(10, 1), MediaTime::make(40000000, 1000000000), MediaTime::make(10040000000, 1000000000)},
        // No common timescale fits: the larger one, rounded half away from zero.
        {MediaTime::make(0, 1000000000), MediaTime::make(1, 30), MediaTime::make(33333333, 1000000000)},
        {MediaTime::make(INT64_MAX, 1), MediaTime::make(1, 1), MediaTime::invalid()},
        {MediaTime::invalid(), MediaTime::make(1, 1), MediaTime::invalid()},
    };
    for (const auto& c : cases) {
        MediaTime sum = c.a + c.b;
        EXPECT_EQ(sum.isNumeric(), c.sum.isNumeric());
        if (c.sum.isNumeric()) {
            EXPECT_EQ(sum.value, c.sum.value);
            EXPECT_EQ(sum.timescale, c.sum.timescale);
        }
    }
    EXPECT_EQ(compare(MediaTime::make(1, 30), MediaTime::make(2, 60)), std::strong_ordering::equal);
    EXPECT_EQ(compare(MediaTime::make(1, 30), MediaTime::make(3, 60)), std::strong_ordering::less);
    // Conversion rounds toward zero: 0.5 s at 30 per second is slot 15; 59/60 s is slot 29.
    EXPECT_EQ(MediaTime::make(1, 2).convertScale(30).value, 15);
    EXPECT_EQ(MediaTime::make(59, 60).convertScale(30).value, 29);
    EXPECT_EQ(MediaTime::make(-59, 60).convertScale(30).value, -29);
}

TEST(PixelBufferPool, BoundedByItsAllocationThresholdAndReusesMemory) {
    int32_t status = -1;
    auto pool = PixelBufferPool::create(PixelFormat::nv12VideoRange, 1280, 720, 3, 64, &status);
    ASSERT_TRUE(pool);
    EXPECT_EQ(status, 0);
    std::vector<std::shared_ptr<PixelBuffer>> held;
    for (int i = 0; i < 3; ++i) {
        auto result = (*pool)->createPixelBuffer(3);
        ASSERT_TRUE(result.buffer);
        held.push_back(result.buffer);
    }
    auto refused = (*pool)->createPixelBuffer(3);
    EXPECT_FALSE(refused.buffer);
    EXPECT_EQ(refused.status, PixelBufferStatus::wouldExceedAllocationThreshold);
    uint8_t* released = held.back()->baseAddress();
    held.pop_back();
    auto again = (*pool)->createPixelBuffer(3);
    ASSERT_TRUE(again.buffer);
    EXPECT_EQ(again.buffer->baseAddress(), released);
    // NV12: a luma plane and a half-height interleaved chroma plane, rows aligned.
    EXPECT_EQ(again.buffer->planeCount(), 2u);
    EXPECT_EQ(again.buffer->bytesPerRow(0) % 64, 0u);
    EXPECT_EQ(again.buffer->plane(1).height, 360);
    // 4:2:0 needs even sides.
    EXPECT_FALSE(PixelBufferPool::create(PixelFormat::nv12VideoRange, 1281, 720, 3, 64, nullptr));
    EXPECT_FALSE(PixelBuffer::create(PixelFormat::bgra, 0, 10));
}

namespace {

// A smooth picture: sums of low-frequency waves, different per channel.
std::shared_ptr<PixelBuffer> smoothPattern(int64_t width, int64_t height) {
    auto buffer = PixelBuffer::create(PixelFormat::bgra, width, height);
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            double u = double(x) / double(width), v = double(y) / double(height);
            uint8_t* p = buffer->baseAddress() + y * buffer->bytesPerRow() + x * 4;
            p[0] = uint8_t(128 + 100 * std::sin(2 * M_PI * (u + 0.5 * v)));
            p[1] = uint8_t(128 + 100 * std::cos(2 * M_PI * (1.5 * v)));
            p[2] = uint8_t(128 + 100 * std::sin(2 * M_PI * (u * 2 - v)));
            p[3] = 255;
        }
    }
    return buffer;
}

// The source's RGB at a destination pixel centre, by bilinear interpolation.
void sampleSource(const PixelBuffer& source, double sx, double sy, double rgb[3]) {
    sx = std::clamp(sx, 0.0, double(source.width() - 1));
    sy = std::clamp(sy, 0.0, double(source.height() - 1));
    int64_t x0 = int64_t(sx), y0 = int64_t(sy);
    int64_t x1 = std::min(x0 + 1, source.width() - 1), y1 = std::min(y0 + 1, source.height() - 1);
    double fx = sx - double(x0), fy = sy - double(y0);
    auto at = [&](int64_t x, int64_t y, int c) {
        return double(source.baseAddress()[y * source.bytesPerRow() + x * 4 + c]);
    };
    for (int c = 0; c < 3; ++c) {
        double top = at(x0, y0, 2 - c) * (1 - fx) + at(x1, y0, 2 - c) * fx;
        double bottom = at(x0, y1, 2 - c) * (1 - fx) + at(x1, y1, 2 - c) * fx;
        rgb[c] = top * (1 - fy) + bottom * fy;
    }
}

double psnr(double squaredError, double count) {
    double mse = squaredError / count;
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The output (NV12 or I420, filling its whole buffer) against a reference computed here: bilinear
// resampling and the BT.601 video-range formulas (the matrix the encoder signals), luma per pixel
// and chroma per 2x2 block.
void expectMatchesReference(const PixelBuffer& source, const PixelBuffer& output) {
    const int64_t width = output.width(), height = output.height();
    double lumaError = 0, chromaError = 0;
    const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
    double sx = double(source.width()) / double(width), sy = double(source.height()) / double(height);
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            double rgb[3];
            sampleSource(source, (x + 0.5) * sx - 0.5, (y + 0.5) * sy - 0.5, rgb);
            double luma = 16 + 219 * (kr * rgb[0] + kg * rgb[1] + kb * rgb[2]) / 255;
            double got = output.baseAddress(0)[y * output.bytesPerRow(0) + x];
            lumaError += (luma - got) * (luma - got);
        }
    }
    const bool nv12 = output.pixelFormat() == PixelFormat::nv12VideoRange;
    for (int64_t y = 0; y < height / 2; ++y) {
        for (int64_t x = 0; x < width / 2; ++x) {
            double rgb[3];
            sampleSource(source, (2 * x + 1) * sx - 0.5, (2 * y + 1) * sy - 0.5, rgb);
            double e = (kr * rgb[0] + kg * rgb[1] + kb * rgb[2]) / 255;
            double cb = 128 + 224 * (rgb[2] / 255 - e) / (2 * (1 - kb));
            double cr = 128 + 224 * (rgb[0] / 255 - e) / (2 * (1 - kr));
            double gotCb = nv12 ? output.baseAddress(1)[y * output.bytesPerRow(1) + x * 2]
                                : output.baseAddress(1)[y * output.bytesPerRow(1) + x];
            double gotCr = nv12 ? output.baseAddress(1)[y * output.bytesPerRow(1) + x * 2 + 1]
                                : output.baseAddress(2)[y * output.bytesPerRow(2) + x];
            chromaError += (cb - gotCb) * (cb - gotCb) + (cr - gotCr) * (cr - gotCr);
        }
    }
    EXPECT_GT(psnr(lumaError, double(width * height)), 40.0);
    EXPECT_GT(psnr(chromaError, 2.0 * double(width / 2 * (height / 2))), 40.0);
}

}  // namespace

TEST(ImageScaler, BGRAToNV12MatchesAnIndependentReference) {
    struct Case {
        int64_t sourceWidth, sourceHeight;
    };
    for (const auto& c : {Case{1920, 1080}, Case{1917, 1079}, Case{1280, 720}}) {
        SCOPED_TRACE(std::to_string(c.sourceWidth) + "x" + std::to_string(c.sourceHeight));
        auto source = smoothPattern(c.sourceWidth, c.sourceHeight);
        auto scaler = PooledImageScaler::make(PixelFormat::bgra, c.sourceWidth, c.sourceHeight,
                                              PixelFormat::nv12VideoRange, 1280, 720, ImageScaler::Quality::smooth, 3);
        ASSERT_TRUE(scaler);
        auto output = scaler->convert(*source);
        ASSERT_TRUE(output);
        expectMatchesReference(*source, *output);
    }
    // Formats and sizes the path cannot take.
    EXPECT_FALSE(ImageScaler::make(0x12345678, 10, 10, PixelFormat::bgra, 10, 10, ImageScaler::Quality::fast));
    auto scaler = ImageScaler::make(PixelFormat::bgra, 64, 64, PixelFormat::i420, 32, 32, ImageScaler::Quality::fast);
    ASSERT_TRUE(scaler);
    auto wrongSize = PixelBuffer::create(PixelFormat::bgra, 32, 32);
    auto out = PixelBuffer::create(PixelFormat::i420, 32, 32);
    EXPECT_EQ(scaler->convert(*wrongSize, *out), PixelBufferStatus::invalidArgument);
}

TEST(ColorSpace, ConversionRoundTripsInGamutColoursAndKeepsGrey) {
    auto toP3 = ColorSpaceTransform::make(*ColorSpace::sRGB(), *ColorSpace::displayP3());
    auto toSRGB = ColorSpaceTransform::make(*ColorSpace::displayP3(), *ColorSpace::sRGB());
    ASSERT_TRUE(toP3 && toSRGB);
    EXPECT_FALSE(ColorSpaceTransform::make(*ColorSpace::genericGray(), *ColorSpace::sRGB()));
    const uint8_t colours[][4] = {{0, 0, 0, 255}, {255, 255, 255, 255}, {128, 128, 128, 7}, {40, 90, 200, 255},
                                  {10, 200, 30, 255}};
    for (const auto& colour : colours) {
        uint8_t p3[4], back[4];
        toP3->convertRow(colour, p3, 1);
        toSRGB->convertRow(p3, back, 1);
        // Through 8 bits of P3 and back: within two levels.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(back[c], colour[c], 2) << int(c);
        EXPECT_EQ(back[3], colour[3]);
    }
    // Saturated sRGB red is inside P3, so its P3 coordinates are less saturated.
    const uint8_t red[4] = {0, 0, 255, 255};
    uint8_t p3[4];
    toP3->convertRow(red, p3, 1);
    EXPECT_LT(p3[2], 255);
    EXPECT_GT(p3[1], 0);
    // A grey in one space is the same grey in the other.
    const uint8_t grey[4] = {100, 100, 100, 255};
    toSRGB->convertRow(grey, p3, 1);
    EXPECT_NEAR(p3[0], 100, 1);
    EXPECT_EQ(p3[0], p3[1]);
    EXPECT_EQ(p3[1], p3[2]);
    // Attachment names give the same spaces as the named constructors.
    EXPECT_TRUE(*ColorSpace::fromAttachments("ITU_R_709_2", "IEC_sRGB", "ITU_R_709_2", std::nullopt) == *ColorSpace::sRGB());
    EXPECT_FALSE(ColorSpace::fromAttachments("ITU_R_709_2", "IEC_sRGB", "nonsense", std::nullopt));
    EXPECT_FALSE(ColorSpace::fromAttachments("EBU_3213", "IEC_sRGB", "ITU_R_709_2", std::nullopt));
}

// A picture converted a band of rows at a time (as a banded grab hands it over) is the same
// picture: each band lands on its own rows of every plane, the last band may be shorter.
TEST(ImageScaler, APictureConvertedInBandsMatchesTheReference) {
    struct Case {
        uint32_t format;
        int64_t width, height, bandRows;
    };
    for (const auto& c : {Case{PixelFormat::nv12VideoRange, 1920, 1080, 546}, Case{PixelFormat::i420, 1280, 720, 100},
                          Case{PixelFormat::nv12VideoRange, 640, 480, 2}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " bands of " +
                     std::to_string(c.bandRows));
        auto source = smoothPattern(c.width, c.height);
        auto scaler = PooledImageScaler::make(PixelFormat::bgra, c.width, c.height, c.format, c.width, c.height,
                                              ImageScaler::Quality::smooth, 2);
        ASSERT_TRUE(scaler);
        ASSERT_TRUE(scaler->scaler().convertsByRows());
        auto output = scaler->makeBuffer();
        ASSERT_TRUE(output);
        // Bands from the bottom up: none of them may lean on another.
        int64_t last = (c.height - 1) / c.bandRows * c.bandRows;
        for (int64_t first = last; first >= 0; first -= c.bandRows) {
            int64_t rows = std::min(c.bandRows, c.height - first);
            auto band = PixelBuffer::wrap(PixelFormat::bgra, c.width, rows,
                                          {{source->baseAddress() + size_t(first) * source->bytesPerRow(),
                                            source->bytesPerRow(), c.width, rows}},
                                          nullptr);
            ASSERT_EQ(scaler->scaler().convertRows(*band, first, *output), 0) << "band at " << first;
        }
        expectMatchesReference(*source, *output);
    }
    // Bands that would not land on whole chroma rows or would run past the picture, and a
    // scaled conversion, are refused.
    auto scaler = ImageScaler::make(PixelFormat::bgra, 64, 64, PixelFormat::nv12VideoRange, 64, 64,
                                    ImageScaler::Quality::fast);
    ASSERT_TRUE(scaler);
    auto output = PixelBuffer::create(PixelFormat::nv12VideoRange, 64, 64);
    auto band = PixelBuffer::create(PixelFormat::bgra, 64, 8);
    auto oddBand = PixelBuffer::create(PixelFormat::bgra, 64, 7);
    EXPECT_EQ(scaler->convertRows(*band, 3, *output), PixelBufferStatus::invalidArgument);
    EXPECT_EQ(scaler->convertRows(*oddBand, 0, *output), PixelBufferStatus::invalidArgument);
    EXPECT_EQ(scaler->convertRows(*band, 60, *output), PixelBufferStatus::invalidArgument);
    EXPECT_EQ(scaler->convertRows(*band, 56, *output), 0);
    auto scaling = ImageScaler::make(PixelFormat::bgra, 64, 64, PixelFormat::nv12VideoRange, 32, 32,
                                     ImageScaler::Quality::fast);
    ASSERT_TRUE(scaling);
    EXPECT_FALSE(scaling->convertsByRows());
}
