#include "platform/ColorSpace.h"

#include <algorithm>
#include <cmath>

namespace corvessa::platform {

namespace {

using Matrix = std::array<double, 9>;

Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
    return r;
}

Matrix invert(const Matrix& m) {
    double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
            (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
            (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

// RGB to XYZ for the primaries' chromaticities and the D65 white point.
Matrix rgbToXYZ(ColorPrimaries primaries) {
    double xr, yr, xg, yg, xb, yb;
    switch (primaries) {
        case ColorPrimaries::bt709: xr = 0.64, yr = 0.33, xg = 0.30, yg = 0.60, xb = 0.15, yb = 0.06; break;
        case ColorPrimaries::displayP3: xr = 0.680, yr = 0.320, xg = 0.265, yg = 0.690, xb = 0.150, yb = 0.060; break;
        case ColorPrimaries::bt2020: default: xr = 0.708, yr = 0.292, xg = 0.170, yg = 0.797, xb = 0.131, yb = 0.046; break;
    }
    const double xw = 0.3127, yw = 0.3290;
    Matrix columns = {xr / yr, xg / yg, xb / yb, 1, 1, 1, (1 - xr - yr) / yr, (1 - xg - yg) / yg, (1 - xb - yb) / yb};
    double white[3] = {xw / yw, 1, (1 - xw - yw) / yw};
    Matrix inverse = invert(columns);
    double s[3];
    for (int i = 0; i < 3; ++i) s[i] = inverse[i * 3] * white[0] + inverse[i * 3 + 1] * white[1] + inverse[i * 3 + 2] * white[2];
    Matrix result = columns;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) result[row * 3 + col] *= s[col];
    return result;
}

double toLinear(TransferFunction transfer, double gamma, double v) {
    switch (transfer) {
        case TransferFunction::sRGB: return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        case TransferFunction::bt709: return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45);
        case TransferFunction::linear: return v;
        case TransferFunction::gamma: return std::pow(v, gamma);
    }
    return v;
}

double fromLinear(TransferFunction transfer, double gamma, double l) {
    switch (transfer) {
        case TransferFunction::sRGB: return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
        case TransferFunction::bt709: return l < 0.018 ? l * 4.5 : 1.099 * std::pow(l, 0.45) - 0.099;
        case TransferFunction::linear: return l;
        case TransferFunction::gamma: return std::pow(l, 1 / gamma);
    }
    return l;
}

constexpr int kEncodeSteps = 4096;

}  // namespace

ColorSpace::Ref ColorSpace::sRGB() {
    static const Ref space = std::make_shared<ColorSpace>("sRGB", ColorModel::rgb, ColorPrimaries::bt709, TransferFunction::sRGB);
    return space;
}

ColorSpace::Ref ColorSpace::displayP3() {
    static const Ref space =
        std::make_shared<ColorSpace>("Display P3", ColorModel::rgb, ColorPrimaries::displayP3, TransferFunction::sRGB);
    return space;
}

ColorSpace::Ref ColorSpace::itur709() {
    static const Ref space =
        std::make_shared<ColorSpace>("ITU-R BT.709", ColorModel::rgb, ColorPrimaries::bt709, TransferFunction::bt709);
    return space;
}

ColorSpace::Ref ColorSpace::genericGray() {
    static const Ref space = std::make_shared<ColorSpace>("Generic Gray", ColorModel::gray, ColorPrimaries::bt709,
                                                          TransferFunction::gamma, 2.2);
    return space;
}

ColorSpace::Ref ColorSpace::fromAttachments(const std::string& primaries, const std::string& transfer,
                                            const std::string& matrix, std::optional<double> gamma) {
    ColorPrimaries p;
    if (primaries == "ITU_R_709_2") p = ColorPrimaries::bt709;
    else if (primaries == "P3_D65") p = ColorPrimaries::displayP3;
    else if (primaries == "ITU_R_2020") p = ColorPrimaries::bt2020;
    else return nullptr;
    TransferFunction t;
    double g = 1;
    if (transfer == "IEC_sRGB") t = TransferFunction::sRGB;
    else if (transfer == "ITU_R_709_2") t = TransferFunction::bt709;
    else if (transfer == "Linear") t = TransferFunction::linear;
    else if (transfer == "UseGamma" && gamma && std::isfinite(*gamma) && *gamma > 0) t = TransferFunction::gamma, g = *gamma;
    else return nullptr;
    if (matrix != "ITU_R_709_2" && matrix != "ITU_R_601_4" && matrix != "ITU_R_2020") return nullptr;
    return std::make_shared<ColorSpace>(primaries + "/" + transfer, ColorModel::rgb, p, t, g);
}

ColorSpace::Ref ColorSpace::fromICCProfile(const std::vector<uint8_t>&) { return nullptr; }

bool ColorSpace::operator==(const ColorSpace& other) const {
    if (model_ != other.model_) return false;
    if (model_ == ColorModel::gray) return transfer_ == other.transfer_ && gamma_ == other.gamma_;
    return primaries_ == other.primaries_ && transfer_ == other.transfer_ &&
           (transfer_ != TransferFunction::gamma || gamma_ == other.gamma_);
}

std::optional<ColorSpaceTransform> ColorSpaceTransform::make(const ColorSpace& source, const ColorSpace& destination) {
    if (source.model_ != ColorModel::rgb || destination.model_ != ColorModel::rgb) return std::nullopt;
    ColorSpaceTransform transform;
    for (int v = 0; v < 256; ++v) transform.decode_[v] = float(toLinear(source.transfer_, source.gamma_, v / 255.0));
    Matrix m = multiply(invert(rgbToXYZ(destination.primaries_)), rgbToXYZ(source.primaries_));
    for (int i = 0; i < 9; ++i) transform.matrix_[i] = float(m[i]);
    transform.encode_.resize(kEncodeSteps + 1);
    for (int i = 0; i <= kEncodeSteps; ++i) {
        double v = fromLinear(destination.transfer_, destination.gamma_, double(i) / kEncodeSteps);
        transform.encode_[i] = uint8_t(std::clamp(std::lround(v * 255.0), 0L, 255L));
    }
    return transform;
}

void ColorSpaceTransform::convertRow(const uint8_t* source, uint8_t* destination, int64_t width) const {
    const float* m = matrix_.data();
    for (int64_t x = 0; x < width; ++x) {
        const uint8_t* s = source + x * 4;
        float b = decode_[s[0]], g = decode_[s[1]], r = decode_[s[2]];
        float outR = m[0] * r + m[1] * g + m[2] * b;
        float outG = m[3] * r + m[4] * g + m[5] * b;
        float outB = m[6] * r + m[7] * g + m[8] * b;
        auto encode = [this](float linear) {
            int index = int(std::clamp(linear, 0.0f, 1.0f) * kEncodeSteps + 0.5f);
            return encode_[size_t(index)];
        };
        uint8_t* d = destination + x * 4;
        d[0] = encode(outB);
        d[1] = encode(outG);
        d[2] = encode(outR);
        d[3] = s[3];
    }
}

}  // namespace corvessa::platform
