#pragma once
// How a NativeWindow draws its model: the canvas the views draw on (points, y up) over the SDL
// renderer (pixels, y down), pictures through one streaming texture. For NativeWindow's own
// files only; every call on the main queue.
#include <algorithm>
#include <cmath>

#include <SDL2/SDL.h>

#include <thread>

#include <libyuv.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/Canvas.h"
#include "platform/NativeWindow.h"

namespace corvessa::platform {

// The model measures y upwards from the bottom; SDL downwards from the top.
inline SDL_Rect toScreenRect(Rect rect, double height) {
    int x = int(std::lround(rect.x));
    int y = int(std::lround(height - rect.maxY()));
    int right = int(std::lround(rect.maxX()));
    int bottom = int(std::lround(height - rect.y));
    return SDL_Rect{x, y, std::max(right - x, 0), std::max(bottom - y, 0)};
}

inline SDL_YUV_CONVERSION_MODE conversionMode(const VideoImage& image) {
    if (image.fullRange()) return SDL_YUV_CONVERSION_JPEG;
    return image.matrix() == ColorMatrix::bt709 ? SDL_YUV_CONVERSION_BT709 : SDL_YUV_CONVERSION_BT601;
}

inline Uint8 component(double value) { return Uint8(std::lround(std::clamp(value, 0.0, 1.0) * 255)); }

inline SDL_Color sdlColor(Color color) {
    return SDL_Color{component(color.red), component(color.green), component(color.blue), component(color.alpha)};
}

// Draws into the window through the renderer; pictures go through one streaming texture that
// is made again only when the picture's layout or size changes.
class NativeWindow::SdlCanvas : public Canvas {
public:
    // The window's size in pixels; the views draw in points, `scale` pixels each.
    SdlCanvas(NativeWindow& owner, int width, int height, double scale)
        : owner_(owner), width_(width), height_(height), scale_(scale) {}

    Rect bounds() const override { return Rect{0, 0, width_ / scale_, height_ / scale_}; }

    void fillRect(Rect rect, Color color) override {
        SDL_Rect target = pixels(toWindow(rect));
        SDL_SetRenderDrawColor(owner_.renderer_, Uint8(std::lround(std::clamp(color.red, 0.0, 1.0) * 255)),
                               Uint8(std::lround(std::clamp(color.green, 0.0, 1.0) * 255)),
                               Uint8(std::lround(std::clamp(color.blue, 0.0, 1.0) * 255)),
                               Uint8(std::lround(std::clamp(color.alpha, 0.0, 1.0) * 255)));
        SDL_SetRenderDrawBlendMode(owner_.renderer_, color.alpha < 1 ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE);
        SDL_RenderFillRect(owner_.renderer_, &target);
    }

    void fillTriangles(const std::vector<Vertex>& vertices) override {
        if (vertices.size() < 3) return;
        std::vector<SDL_Vertex> converted;
        converted.reserve(vertices.size());
        bool blended = false;
        for (const auto& vertex : vertices) {
            Point at = toWindow(vertex.position);
            converted.push_back(SDL_Vertex{SDL_FPoint{float(at.x * scale_), float(height_ - at.y * scale_)},
                                           sdlColor(vertex.color),
                                           SDL_FPoint{0, 0}});
            blended = blended || vertex.color.alpha < 1;
        }
        SDL_SetRenderDrawBlendMode(owner_.renderer_, blended ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE);
        SDL_RenderGeometry(owner_.renderer_, nullptr, converted.data(), int(converted.size() / 3 * 3), nullptr, 0);
    }

    bool drawImage(const std::shared_ptr<const VideoImage>& image, Rect rect) override {
        if (!image) return false;
        SDL_Rect target = pixels(toWindow(rect));
        if (target.w <= 0 || target.h <= 0) return true;
        return owner_.acceleratedRenderer_ ? drawThroughYuvTexture(image, target) : drawConverted(image, target);
    }

protected:
    void drawTextRun(const std::string& text, const Font& font, Color color, Rect line, Rect clip) override {
        // Rendered at the pixel size, so that text stays sharp on a dense screen.
        Font sized = font;
        sized.size = font.size * scale_;
        const TextTexture* rendered = owner_.textTexture(text, sized, color);
        if (!rendered) return;
        SDL_Rect bounds = pixels(clip);
        if (bounds.w <= 0 || bounds.h <= 0) return;
        // The text's own clip inside whatever clip the views set.
        SDL_Rect outer{};
        bool clipped = SDL_RenderIsClipEnabled(owner_.renderer_) == SDL_TRUE;
        if (clipped) SDL_RenderGetClipRect(owner_.renderer_, &outer);
        SDL_Rect inner = bounds;
        if (clipped && !SDL_IntersectRect(&outer, &bounds, &inner)) return;
        SDL_RenderSetClipRect(owner_.renderer_, &inner);
        SDL_Rect target{int(std::lround(line.x * scale_)), int(std::lround(height_ - line.maxY() * scale_)),
                        rendered->width, rendered->height};
        SDL_RenderCopy(owner_.renderer_, rendered->texture, nullptr, &target);
        SDL_RenderSetClipRect(owner_.renderer_, clipped ? &outer : nullptr);
    }

    void applyClip(const std::optional<Rect>& clip) override {
        if (!clip) {
            SDL_RenderSetClipRect(owner_.renderer_, nullptr);
            return;
        }
        SDL_Rect rect = pixels(*clip);
        // An empty clip still clips everything.
        if (rect.w <= 0 || rect.h <= 0) rect = SDL_Rect{-1, -1, 1, 1};
        SDL_RenderSetClipRect(owner_.renderer_, &rect);
    }

private:
    SDL_Rect pixels(Rect rect) const {
        return toScreenRect(Rect{rect.x * scale_, rect.y * scale_, rect.width * scale_, rect.height * scale_}, height_);
    }

    // The GPU converts: the planes go up as they are.
    bool drawThroughYuvTexture(const std::shared_ptr<const VideoImage>& image, const SDL_Rect& target) {
        SDL_SetYUVConversionMode(conversionMode(*image));
        TextureShape shape{image->format(), image->width(), image->height()};
        if (!owner_.texture_ || !(owner_.textureShape_ == shape)) {
            if (owner_.texture_) SDL_DestroyTexture(owner_.texture_);
            owner_.uploaded_.reset();
            owner_.texture_ = SDL_CreateTexture(
                owner_.renderer_, image->format() == PixelFormat::i420 ? SDL_PIXELFORMAT_IYUV : SDL_PIXELFORMAT_NV12,
                SDL_TEXTUREACCESS_STREAMING, image->width(), image->height());
            if (!owner_.texture_) return false;
            owner_.textureShape_ = shape;
        }
        if (owner_.uploaded_ != image) {
            int result = image->format() == PixelFormat::i420
                             ? SDL_UpdateYUVTexture(owner_.texture_, nullptr, image->plane(0), image->pitch(0),
                                                    image->plane(1), image->pitch(1), image->plane(2), image->pitch(2))
                             : SDL_UpdateNVTexture(owner_.texture_, nullptr, image->plane(0), image->pitch(0),
                                                   image->plane(1), image->pitch(1));
            if (result != 0) {
                owner_.uploaded_.reset();
                return false;
            }
            owner_.uploaded_ = image;
        }
        return SDL_RenderCopy(owner_.renderer_, owner_.texture_, nullptr, &target) == 0;
    }

    // The CPU converts: the planes are scaled to the shown size once per picture, then converted
    // straight into the window's surface, so presenting copies nothing more. The surface takes
    // the picture only whole (inside the window and the clip) and in its usual 32-bit layout;
    // otherwise it goes through a texture drawn 1:1.
    bool drawConverted(const std::shared_ptr<const VideoImage>& image, const SDL_Rect& target) {
        // What the renderer has queued lands first: the picture goes over it.
        SDL_RenderFlush(owner_.renderer_);
        SDL_Surface* surface = SDL_GetWindowSurface(owner_.window_);
        SDL_Rect area{0, 0, surface ? surface->w : 0, surface ? surface->h : 0};
        if (SDL_RenderIsClipEnabled(owner_.renderer_) == SDL_TRUE) {
            SDL_Rect clip{};
            SDL_RenderGetClipRect(owner_.renderer_, &clip);
            SDL_Rect inside{};
            area = SDL_IntersectRect(&area, &clip, &inside) ? inside : SDL_Rect{0, 0, 0, 0};
        }
        bool whole = target.x >= area.x && target.y >= area.y && target.x + target.w <= area.x + area.w &&
                     target.y + target.h <= area.y + area.h;
        bool layout = surface && (surface->format->format == SDL_PIXELFORMAT_RGB888 ||
                                  surface->format->format == SDL_PIXELFORMAT_ARGB8888);
        if (!whole || !layout) return drawThroughRgbTexture(image, target);
        if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return false;
        auto* pixels = static_cast<uint8_t*>(surface->pixels) + size_t(target.y) * size_t(surface->pitch) +
                       size_t(target.x) * 4;
        bool converted = convert(image, target.w, target.h, pixels, surface->pitch);
        if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
        return converted;
    }

    bool drawThroughRgbTexture(const std::shared_ptr<const VideoImage>& image, const SDL_Rect& target) {
        if (!owner_.rgbTexture_ || owner_.rgbWidth_ != target.w || owner_.rgbHeight_ != target.h) {
            if (owner_.rgbTexture_) SDL_DestroyTexture(owner_.rgbTexture_);
            owner_.uploaded_.reset();
            // The window surface's own layout (X11: 32-bit xRGB), drawn without blending: a copy.
            owner_.rgbTexture_ = SDL_CreateTexture(owner_.renderer_, SDL_PIXELFORMAT_RGB888,
                                                   SDL_TEXTUREACCESS_STREAMING, target.w, target.h);
            if (!owner_.rgbTexture_) return false;
            SDL_SetTextureBlendMode(owner_.rgbTexture_, SDL_BLENDMODE_NONE);
            owner_.rgbWidth_ = target.w;
            owner_.rgbHeight_ = target.h;
        }
        if (owner_.uploaded_ != image) {
            void* pixels = nullptr;
            int pitch = 0;
            if (SDL_LockTexture(owner_.rgbTexture_, nullptr, &pixels, &pitch) != 0) return false;
            bool converted = convert(image, target.w, target.h, static_cast<uint8_t*>(pixels), pitch);
            SDL_UnlockTexture(owner_.rgbTexture_);
            if (!converted) {
                owner_.uploaded_.reset();
                return false;
            }
            owner_.uploaded_ = image;
        }
        return SDL_RenderCopy(owner_.renderer_, owner_.rgbTexture_, nullptr, &target) == 0;
    }

    // The picture at width x height as 32-bit xRGB (little-endian: B, G, R, x bytes) into rows
    // of `pitch` bytes.
    bool convert(const std::shared_ptr<const VideoImage>& image, int width, int height, uint8_t* pixels, int pitch) {
        const libyuv::YuvConstants* constants =
            image->fullRange() ? (image->matrix() == ColorMatrix::bt709 ? &libyuv::kYuvF709Constants
                                                                        : &libyuv::kYuvJPEGConstants)
                               : (image->matrix() == ColorMatrix::bt709 ? &libyuv::kYuvH709Constants
                                                                        : &libyuv::kYuvI601Constants);
        const bool nv12 = image->format() == PixelFormat::nv12;
        auto toPixels = [&](const uint8_t* luma, int lumaPitch, const uint8_t* first, int firstPitch,
                            const uint8_t* second, int secondPitch) {
            return (nv12 ? libyuv::NV12ToARGBMatrix(luma, lumaPitch, first, firstPitch, pixels, pitch, constants,
                                                    width, height)
                         : libyuv::I420ToARGBMatrix(luma, lumaPitch, first, firstPitch, second, secondPitch, pixels,
                                                    pitch, constants, width, height)) == 0;
        };
        if (width == image->width() && height == image->height()) {
            return toPixels(image->plane(0), image->pitch(0), image->plane(1), image->pitch(1),
                            nv12 ? nullptr : image->plane(2), nv12 ? 0 : image->pitch(2));
        }
        // I420 planes at the shown size. Rows are padded by at least a cache line (and the last
        // one by another): libswscale's row writers may reach a little past the width.
        auto padded = [](int bytes) { return (bytes + 64 + 63) / 64 * 64; };
        const int chromaHeight = (height + 1) / 2;
        const int lumaPitch = padded(width), chromaPitch = padded((width + 1) / 2);
        const size_t lumaBytes = size_t(lumaPitch) * size_t(height);
        const size_t chromaBytes = size_t(chromaPitch) * size_t(chromaHeight);
        if (owner_.scaledFrom_ != image || owner_.scaledWidth_ != width || owner_.scaledHeight_ != height) {
            owner_.scaledFrom_.reset();
            owner_.scaledPlanes_.resize(lumaBytes + 2 * chromaBytes + 64 + kPlaneAlignment);
            if (!scalePlanes(*image, width, height, lumaPitch, chromaPitch, lumaBytes, chromaBytes)) return false;
            owner_.scaledFrom_ = image;
            owner_.scaledWidth_ = width;
            owner_.scaledHeight_ = height;
        }
        const uint8_t* luma = scaledPlanes();
        return libyuv::I420ToARGBMatrix(luma, lumaPitch, luma + lumaBytes, chromaPitch, luma + lumaBytes + chromaBytes,
                                        chromaPitch, pixels, pitch, constants, width, height) == 0;
    }

    // Where the scaled planes begin in `scaledPlanes_`: on a 64-byte boundary, as libswscale's and
    // libyuv's vector rows read and write fastest (every row's pitch is a multiple of 64 too).
    static constexpr size_t kPlaneAlignment = 64;
    uint8_t* scaledPlanes() {
        auto address = reinterpret_cast<uintptr_t>(owner_.scaledPlanes_.data());
        return owner_.scaledPlanes_.data() + (kPlaneAlignment - address % kPlaneAlignment) % kPlaneAlignment;
    }

    // The picture's planes scaled into `scaledPlanes_` as I420 (bilinear, on several threads);
    // the context is kept while the shapes stay the same.
    bool scalePlanes(const VideoImage& image, int width, int height, int lumaPitch, int chromaPitch, size_t lumaBytes,
                     size_t chromaBytes) {
        AVPixelFormat layout = image.format() == PixelFormat::i420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
        SwsContext*& scaler = owner_.planeScaler_;
        int64_t value = 0;
        auto same = [&](const char* name, int64_t expected) {
            return av_opt_get_int(scaler, name, 0, &value) >= 0 && value == expected;
        };
        if (!scaler || !same("srcw", image.width()) || !same("srch", image.height()) || !same("src_format", layout) ||
            !same("dstw", width) || !same("dsth", height)) {
            sws_freeContext(scaler);
            scaler = sws_alloc_context();
            if (!scaler) return false;
            av_opt_set_int(scaler, "srcw", image.width(), 0);
            av_opt_set_int(scaler, "srch", image.height(), 0);
            av_opt_set_int(scaler, "src_format", layout, 0);
            av_opt_set_int(scaler, "dstw", width, 0);
            av_opt_set_int(scaler, "dsth", height, 0);
            av_opt_set_int(scaler, "dst_format", AV_PIX_FMT_YUV420P, 0);
            av_opt_set_int(scaler, "sws_flags", SWS_BILINEAR, 0);
            av_opt_set_int(scaler, "threads", std::clamp(int(std::thread::hardware_concurrency()), 1, 4), 0);
            if (sws_init_context(scaler, nullptr, nullptr) < 0) {
                sws_freeContext(scaler);
                scaler = nullptr;
                return false;
            }
        }
        // Both sides as frames over memory they do not own, so libswscale's threads write
        // straight into the planes.
        auto keep = [](void*, uint8_t*) {};
        AVFrame* source = av_frame_alloc();
        AVFrame* destination = av_frame_alloc();
        bool scaled = false;
        if (source && destination) {
            source->format = layout;
            source->width = image.width();
            source->height = image.height();
            for (int plane = 0; plane < image.planeCount(); ++plane) {
                source->data[plane] = const_cast<uint8_t*>(image.plane(plane));
                source->linesize[plane] = image.pitch(plane);
            }
            source->buf[0] = av_buffer_create(source->data[0], size_t(image.pitch(0)) * size_t(image.height()), keep,
                                              nullptr, 0);
            uint8_t* luma = scaledPlanes();
            destination->format = AV_PIX_FMT_YUV420P;
            destination->width = width;
            destination->height = height;
            destination->data[0] = luma;
            destination->data[1] = luma + lumaBytes;
            destination->data[2] = luma + lumaBytes + chromaBytes;
            destination->linesize[0] = lumaPitch;
            destination->linesize[1] = destination->linesize[2] = chromaPitch;
            destination->buf[0] = av_buffer_create(
                luma, owner_.scaledPlanes_.size() - size_t(luma - owner_.scaledPlanes_.data()), keep, nullptr, 0);
            scaled = source->buf[0] && destination->buf[0] && sws_scale_frame(scaler, destination, source) >= 0;
        }
        av_frame_free(&source);
        av_frame_free(&destination);
        return scaled;
    }

    NativeWindow& owner_;
    int width_;
    int height_;
    double scale_;
};

}  // namespace corvessa::platform
