#pragma once
// RGB and grey colour spaces as frames carry them, and the conversion of 32-bit BGRA pixels
// from one RGB space to another (gamut and transfer curve). libswscale converts between RGB and
// YUV but knows no gamut, so the RGB-to-RGB conversion is ours: a decode table, a 3x3 matrix
// between the two sets of primaries (all share the D65 white) and an encode table.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvessa::platform {

enum class ColorModel { rgb, gray };
enum class ColorPrimaries { bt709, displayP3, bt2020 };
enum class TransferFunction { sRGB, bt709, linear, gamma };

class ColorSpace {
public:
    using Ref = std::shared_ptr<const ColorSpace>;

    static Ref sRGB();
    static Ref displayP3();
    static Ref itur709();
    static Ref genericGray();
    // From the colour attachments of a frame ("ITU_R_709_2", "P3_D65", "ITU_R_2020" primaries;
    // "IEC_sRGB", "ITU_R_709_2", "Linear", "UseGamma" transfer; a known YCbCr matrix); none for
    // a combination that names no colour space here.
    static Ref fromAttachments(const std::string& primaries, const std::string& transfer, const std::string& matrix,
                               std::optional<double> gamma);
    // No ICC colour management library is part of this platform: an embedded profile gives none.
    static Ref fromICCProfile(const std::vector<uint8_t>& profile);

    ColorModel model() const { return model_; }
    const std::string& name() const { return name_; }
    bool operator==(const ColorSpace& other) const;

    ColorSpace(std::string name, ColorModel model, ColorPrimaries primaries, TransferFunction transfer, double gamma = 1)
        : name_(std::move(name)), model_(model), primaries_(primaries), transfer_(transfer), gamma_(gamma) {}

private:
    friend class ColorSpaceTransform;
    std::string name_;
    ColorModel model_;
    ColorPrimaries primaries_;
    TransferFunction transfer_;
    double gamma_;
};

inline bool sameColorSpace(const ColorSpace::Ref& a, const ColorSpace::Ref& b) {
    if (!a || !b) return a == b;
    return *a == *b;
}

// Converts BGRA rows between two RGB spaces; the fourth byte is carried over unchanged.
class ColorSpaceTransform {
public:
    // None unless both spaces are RGB.
    static std::optional<ColorSpaceTransform> make(const ColorSpace& source, const ColorSpace& destination);
    void convertRow(const uint8_t* source, uint8_t* destination, int64_t width) const;

private:
    std::array<float, 256> decode_{};
    std::array<float, 9> matrix_{};
    std::vector<uint8_t> encode_;  // linear 0...1 in 4096 steps
};

}  // namespace corvessa::platform
