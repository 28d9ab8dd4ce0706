#pragma once
// The real host program streaming to a test controller, and what a streaming test looks at: a
// scene drawn on the host's X display (a square, moving or still), the host's events, the video
// frames and audio packets it sent, and a decoder that turns frames back into pictures.
#include <X11/Xlib.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peerlink/ZVEncodedFrame.h"
#include "peerlink/ZVMediaReceiver.h"
#include "peerlink/ZVVideoCodec.h"
#include "support/ChildProcess.h"
#include "support/TestController.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace corvessa::testing {

// A window over the whole screen (dark) with a 200x200 square: moving across it, redrawn every
// 20 ms, or still at a place, drawn once.
class SquareScene {
public:
    static constexpr int kSide = 200;
    explicit SquareScene(const std::string& display, std::optional<std::pair<int, int>> stillAt = std::nullopt);
    ~SquareScene();
    bool ok() const { return display_ != nullptr; }
    // A still scene starts moving.
    void startMoving();

private:
    void run();

    Display* display_ = nullptr;
    std::optional<std::pair<int, int>> stillAt_;
    std::atomic<bool> running_{true};
    std::atomic<bool> moving_{false};
    std::atomic<bool> drawn_{false};
    std::thread thread_;
};

struct HostOptions {
    std::map<std::string, std::optional<std::string>> environment;
    std::string codec = "0";  // 0 H.264, 1 HEVC, 2 automatic
    uint32_t featureFlags = 0;
    std::string width = "0";  // 0: the display's size
    std::string height = "0";
};

// The host program and a test controller connected to it.
class StreamingPeer {
public:
    explicit StreamingPeer(const HostOptions& options);

    bool connect() { return controller_.configurePeer(featureFlags_) && controller_.admit(); }
    // Receives for the time given, answering pings and keeping what the host sent.
    void pump(std::chrono::milliseconds duration) { controller_.pump(duration); }
    // Pumps until the condition holds (checked every 100 ms) or the limit passed.
    bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));
    void send(uint8_t type, const ZVBytes& payload) { controller_.send(type, payload); }
    void message(uint32_t kind, const std::string& text) { controller_.message(kind, text); }
    std::vector<std::string> takeMessages(uint32_t kind) { return controller_.takeMessages(kind); }
    // An absolute pointer record (kind 4) at normalised frame coordinates.
    void pointer(uint32_t x, uint32_t y);

    // The host's events so far, read without waiting long.
    std::vector<nlohmann::json> events();
    // Host diagnostics whose "event" or "error" is the name.
    std::vector<nlohmann::json> diagnostics(const std::string& name);
    std::vector<nlohmann::json> ofType(const std::string& type);
    // The events worth reading when a wait failed (the periodic reports left out), one a line.
    std::string eventsText();

    ChildProcess* host = nullptr;
    std::vector<ZVEncodedFrame> frames;
    std::vector<ZVBytes> audio;

private:
    static TestHostLaunch launch(const HostOptions& options);

    TestController controller_;
    uint32_t featureFlags_;
    ZVMediaReceiver receiver_;
    std::vector<nlohmann::json> seen_;
};

// Decodes frames in order, keeping the luma of the last picture.
class FrameDecoder {
public:
    explicit FrameDecoder(ZVVideoCodec codec);
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // The sizes of the pictures this frame gave (none when the decoder refused it).
    std::vector<std::pair<int, int>> decode(const ZVBytes& bytes);
    // The last picture's luma, one byte a pixel, row after row.
    const std::vector<uint8_t>& luma() const { return luma_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<uint8_t> luma_;
    int width_ = 0, height_ = 0;
};

// The smallest rectangle (x, y, width, height) holding every luma above the threshold; all 0
// when none is.
struct LumaBox {
    int x = 0, y = 0, width = 0, height = 0;
};
LumaBox brightBox(const FrameDecoder& decoder, uint8_t threshold = 100);

}  // namespace corvessa::testing
