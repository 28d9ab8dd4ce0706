#include "support/HostStreamingPeer.h"

#include "common/LittleEndian.h"
#include "peerlink/ZVDatagramFormat.h"
#include "support/TestHostLaunch.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace corvessa::testing {

using nlohmann::json;

namespace {

// The pixel value of a 24-bit colour on the screen's TrueColor visual, whatever its depth.
unsigned long pixelOf(Display* display, uint32_t rgb) {
    Visual* visual = DefaultVisual(display, DefaultScreen(display));
    auto channel = [](unsigned long mask, uint32_t value8) {
        if (!mask) return 0UL;
        int shift = __builtin_ctzl(mask);
        unsigned long top = mask >> shift;
        return ((value8 * top + 127) / 255) << shift;
    };
    return channel(visual->red_mask, (rgb >> 16) & 0xFF) | channel(visual->green_mask, (rgb >> 8) & 0xFF) |
           channel(visual->blue_mask, rgb & 0xFF);
}

}  // namespace

SquareScene::SquareScene(const std::string& display, std::optional<std::pair<int, int>> stillAt)
    : stillAt_(stillAt), moving_(!stillAt) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    thread_ = std::thread([this] { run(); });
    // The scene is on the screen before the test goes on.
    for (int i = 0; i < 500 && !drawn_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

SquareScene::~SquareScene() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
}

void SquareScene::startMoving() { moving_ = true; }

void SquareScene::run() {
    int screen = DefaultScreen(display_);
    int width = DisplayWidth(display_, screen), height = DisplayHeight(display_, screen);
    Window window = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, unsigned(width),
                                        unsigned(height), 0, 0, pixelOf(display_, 0x202020));
    XMapWindow(display_, window);
    GC gc = XCreateGC(display_, window, 0, nullptr);
    bool drawnStill = false;
    for (int step = 0; running_; ++step) {
        if (moving_ || !drawnStill) {
            XSetForeground(display_, gc, pixelOf(display_, 0x202020));
            XFillRectangle(display_, window, gc, 0, 0, unsigned(width), unsigned(height));
            int x = 0, y = 0;
            if (moving_) {
                XSetForeground(display_, gc, pixelOf(display_, 0x30A0F0 + uint32_t(step % 64)));
                x = (step * 11) % (width - kSide);
                y = (step * 7) % (height - kSide);
            } else {
                XSetForeground(display_, gc, pixelOf(display_, 0xF0F0F0));
                x = stillAt_->first;
                y = stillAt_->second;
            }
            XFillRectangle(display_, window, gc, x, y, kSide, kSide);
            XSync(display_, False);
            drawnStill = !moving_;
            drawn_ = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XFreeGC(display_, gc);
    XDestroyWindow(display_, window);
    XSync(display_, False);
}

StreamingPeer::StreamingPeer(const HostOptions& options)
    : controller_(options.environment, launch(options)), featureFlags_(options.featureFlags) {
    host = &controller_.host();
    controller_.onDatagram([this](const ZVReceivedDatagram& datagram) {
        if (datagram.type == ZVPacketType::videoFragment) {
            if (auto frame = receiver_.receiveFragment(datagram)) frames.push_back(*frame);
        }
        if (datagram.type == ZVPacketType::audioPacket) audio.push_back(datagram.payload);
    });
}

TestHostLaunch StreamingPeer::launch(const HostOptions& options) {
    TestHostLaunch launch;
    launch.sessionID = "stream-" + randomHex(4);
    launch.bitrate = "4";
    launch.codec = options.codec;
    launch.width = options.width;
    launch.height = options.height;
    return launch;
}

bool StreamingPeer::pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pump(std::chrono::milliseconds(100));
    }
    return true;
}

void StreamingPeer::pointer(uint32_t x, uint32_t y) {
    ZVBytes record(16, 0);
    storeLE32(record.data(), 4);
    storeLE32(record.data() + 4, x);
    storeLE32(record.data() + 8, y);
    controller_.send(ZVPacketType::inputRecord, record);
}

std::vector<json> StreamingPeer::events() {
    while (auto line = host->readEvent(std::chrono::milliseconds(10))) seen_.push_back(json::parse(*line));
    return seen_;
}

std::vector<json> StreamingPeer::diagnostics(const std::string& name) {
    std::vector<json> found;
    for (const auto& event : events()) {
        if (event.value("event", "") == name || event.value("error", "") == name) found.push_back(event);
    }
    return found;
}

std::vector<json> StreamingPeer::ofType(const std::string& type) {
    std::vector<json> found;
    for (const auto& event : events()) {
        if (event.value("type", "") == type) found.push_back(event);
    }
    return found;
}

std::string StreamingPeer::eventsText() {
    std::string all;
    for (const auto& event : events()) {
        std::string name = event.value("event", "");
        if (name != "stage-counts" && name != "video-send" && name != "video-stage-counts" &&
            event.value("type", "") != "audio-health" && event.value("type", "") != "reliable-data-qos") {
            all += event.dump() + "\n";
        }
    }
    return all;
}

FrameDecoder::FrameDecoder(ZVVideoCodec codec) {
    const AVCodec* decoder = avcodec_find_decoder(codec == ZVVideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(decoder);
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->thread_count = 1;
    avcodec_open2(context_, decoder, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
}

FrameDecoder::~FrameDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
}

std::vector<std::pair<int, int>> FrameDecoder::decode(const ZVBytes& bytes) {
    std::vector<std::pair<int, int>> sizes;
    packet_->data = const_cast<uint8_t*>(bytes.data());
    packet_->size = int(bytes.size());
    if (avcodec_send_packet(context_, packet_) != 0) return sizes;
    while (avcodec_receive_frame(context_, frame_) == 0) {
        sizes.push_back({frame_->width, frame_->height});
        width_ = frame_->width;
        height_ = frame_->height;
        luma_.resize(size_t(width_) * size_t(height_));
        for (int row = 0; row < height_; ++row) {
            std::copy_n(frame_->data[0] + size_t(row) * size_t(frame_->linesize[0]), width_,
                        luma_.begin() + ptrdiff_t(row) * width_);
        }
    }
    return sizes;
}

LumaBox brightBox(const FrameDecoder& decoder, uint8_t threshold) {
    int left = decoder.width(), top = decoder.height(), right = -1, bottom = -1;
    for (int y = 0; y < decoder.height(); ++y) {
        for (int x = 0; x < decoder.width(); ++x) {
            if (decoder.luma()[size_t(y) * size_t(decoder.width()) + size_t(x)] <= threshold) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return {};
    return {left, top, right - left + 1, bottom - top + 1};
}

}  // namespace corvessa::testing
