#include "session/ZVRemoteHostTelemetryState.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/CommandParsers.h"

namespace corvessa {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a line left to right; every read either advances over what it took or fails.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool atEnd() const { return position_ == text_.size(); }

    bool literal(std::string_view expected) {
        if (text_.substr(position_, expected.size()) != expected) return false;
        position_ += expected.size();
        return true;
    }

    // One or more digits, no sign; fits a signed 64-bit value.
    std::optional<int64_t> unsignedInteger() {
        size_t start = position_;
        uint64_t value = 0;
        while (position_ < text_.size() && isDigit(text_[position_])) {
            uint64_t digit = uint64_t(text_[position_] - '0');
            if (value > (uint64_t(INT64_MAX) - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
            ++position_;
        }
        if (position_ == start) return std::nullopt;
        return int64_t(value);
    }

    // An optional sign and one or more digits, inside the signed 32-bit range.
    std::optional<int64_t> signedInteger() {
        bool negative = false;
        if (position_ < text_.size() && (text_[position_] == '+' || text_[position_] == '-')) {
            negative = text_[position_] == '-';
            ++position_;
        }
        size_t start = position_;
        int64_t value = 0;
        while (position_ < text_.size() && isDigit(text_[position_])) {
            value = value * 10 + (text_[position_] - '0');
            if (value > int64_t(INT32_MAX) + 1) return std::nullopt;
            ++position_;
        }
        if (position_ == start) return std::nullopt;
        value = negative ? -value : value;
        if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
        return value;
    }

    // [sign] digits [. digits] [e|E [sign] digits], a digit on at least one side of the point.
    std::optional<double> decimal() {
        size_t start = position_;
        size_t p = position_;
        if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
        size_t digits = 0;
        while (p < text_.size() && isDigit(text_[p])) ++p, ++digits;
        if (p < text_.size() && text_[p] == '.') {
            ++p;
            while (p < text_.size() && isDigit(text_[p])) ++p, ++digits;
        }
        if (digits == 0) return std::nullopt;
        if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
            size_t q = p + 1;
            if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
            size_t exponentStart = q;
            while (q < text_.size() && isDigit(text_[q])) ++q;
            if (q == exponentStart) return std::nullopt;
            p = q;
        }
        std::string number(text_.substr(start, p - start));
        char* end = nullptr;
        double value = std::strtod(number.c_str(), &end);
        if (end != number.c_str() + number.size()) return std::nullopt;
        position_ = p;
        return value;
    }

    // The longest run of at most `limit` characters that pass `allowed`.
    std::string_view word(size_t limit, bool (*allowed)(char)) {
        size_t start = position_;
        while (position_ < text_.size() && position_ - start < limit && allowed(text_[position_])) ++position_;
        return text_.substr(start, position_ - start);
    }

private:
    std::string_view text_;
    size_t position_ = 0;
};

bool backendCharacter(char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-'; }
bool lowerCaseLetter(char c) { return c >= 'a' && c <= 'z'; }

bool oneOf(std::string_view value, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        if (value == name) return true;
    }
    return false;
}

// Digits only (leading zeros allowed, no sign, not empty), at most 2^64 - 1.
std::optional<uint64_t> digitsOnly(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        uint64_t digit = uint64_t(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::string ZVRemoteMediaTelemetry::reportText() const {
    return "1|" + std::to_string(generation) + "|" + std::to_string(width) + "|" + std::to_string(height) + "|" +
           std::to_string(configuredRate) + "|" + codec + "|" + encoder + "|" + backend;
}

std::optional<ZVRemoteStartupStatus> parseStartupStatusLine(std::string_view text) {
    if (text.size() > 511) return std::nullopt;
    Cursor cursor(text);
    ZVRemoteStartupStatus status;
    std::optional<int64_t> generation, width, height, rate, dpi, h265, hardware, fallback, bitrate;
    std::optional<double> fps, capture, encode;
    if (!cursor.literal("gen=") || !(generation = cursor.unsignedInteger())) return std::nullopt;
    if (!cursor.literal(";backend=")) return std::nullopt;
    status.backend = std::string(cursor.word(17, backendCharacter));
    if (!cursor.literal(";mode=") || !(width = cursor.signedInteger())) return std::nullopt;
    if (!cursor.literal("x") || !(height = cursor.signedInteger())) return std::nullopt;
    if (!cursor.literal("@") || !(rate = cursor.signedInteger())) return std::nullopt;
    if (!cursor.literal(";dpi=") || !(dpi = cursor.signedInteger())) return std::nullopt;
    if (!cursor.literal(";h265=") || !(h265 = cursor.signedInteger())) return std::nullopt;
    if (!cursor.literal(";hardware=") || !(hardware = cursor.signedInteger())) return std::nullopt;
    if (!cursor.literal(";fallback=") || !(fallback = cursor.signedInteger())) return std::nullopt;
    if (!cursor.literal(";reason=")) return std::nullopt;
    status.reason = std::string(cursor.word(17, lowerCaseLetter));
    if (!cursor.literal(";fps=") || !(fps = cursor.decimal())) return std::nullopt;
    if (!cursor.literal(";capture=") || !(capture = cursor.decimal())) return std::nullopt;
    if (!cursor.literal(";encode=") || !(encode = cursor.decimal())) return std::nullopt;
    if (!cursor.literal(";bitrate=") || !(bitrate = cursor.signedInteger())) return std::nullopt;
    if (!cursor.atEnd()) return std::nullopt;

    auto flag = [](int64_t value) { return value == 0 || value == 1; };
    auto measure = [](double value) { return std::isfinite(value) && value >= 0; };
    if (*generation <= 0) return std::nullopt;
    if (!oneOf(status.backend, {"console-x11", "xorg-dummy", "xvfb", "mutter-virtual"})) return std::nullopt;
    if (!oneOf(status.reason, {"none", "capture", "encode", "throughput", "codec", "recovery"})) return std::nullopt;
    if (*width < 640 || *width > 8192 || *width % 2 != 0) return std::nullopt;
    if (*height < 480 || *height > 4320 || *height % 2 != 0) return std::nullopt;
    if (*rate < 24 || *rate > 480) return std::nullopt;
    if (*dpi != 0 && (*dpi < 96 || *dpi > 480)) return std::nullopt;
    if (!flag(*h265) || !flag(*hardware) || !flag(*fallback)) return std::nullopt;
    if (!measure(*fps) || !measure(*capture) || !measure(*encode)) return std::nullopt;
    if (*bitrate < 1 || *bitrate > 100000) return std::nullopt;

    status.generation = *generation;
    status.mode = {*width, *height, *rate};
    status.dpi = *dpi;
    status.h265 = *h265 == 1;
    status.hardware = *hardware == 1;
    status.resourceFallback = *fallback == 1;
    status.fps = *fps;
    status.captureMs = *capture;
    status.encodeMs = *encode;
    status.bitrateMbps = *bitrate;
    return status;
}

std::optional<ZVRemoteMediaTelemetry> parseMediaTelemetryReport(std::string_view text) {
    if (text.size() >= 128) return std::nullopt;
    auto fields = splitKeepingEmpty(text, '|');
    if (fields.size() != 8) return std::nullopt;
    auto version = digitsOnly(fields[0]);
    auto generation = digitsOnly(fields[1]);
    auto width = digitsOnly(fields[2]);
    auto height = digitsOnly(fields[3]);
    auto rate = digitsOnly(fields[4]);
    if (!version || *version != 1 || !generation || *generation == 0) return std::nullopt;
    if (!width || *width < 1 || *width > 16384 || !height || *height < 1 || *height > 16384) return std::nullopt;
    if (!rate || *rate < 1 || *rate > 480) return std::nullopt;
    if (!oneOf(fields[5], {"h264", "hevc"}) || !oneOf(fields[6], {"hardware", "software"})) return std::nullopt;
    if (fields[7] != "screencapturekit") return std::nullopt;
    return ZVRemoteMediaTelemetry{*generation,          int64_t(*width),        int64_t(*height), int64_t(*rate),
                                  std::string(fields[5]), std::string(fields[6]), std::string(fields[7])};
}

bool hostStatusChanged(std::string_view text, ZVFallbackRungRecord& record) {
    auto status = parseStartupStatusLine(text);
    if (!status || !status->resourceFallback) return false;
    std::string h265Text;
    for (auto piece : splitKeepingEmpty(text, ';')) {
        if (piece.starts_with("h265=")) {
            h265Text = std::string(piece.substr(5));
            break;
        }
    }
    if (record.mode && *record.mode == status->mode && record.h265Text == h265Text) return false;
    record.mode = status->mode;
    record.h265Text = h265Text;
    return true;
}

bool ZVRemoteMediaTelemetryState::update(uint32_t kind, std::string_view text) {
    if (kind != 46) return false;
    auto report = parseMediaTelemetryReport(text);
    if (!report) return false;
    std::lock_guard<std::mutex> guard(lock_);
    // An equal generation does not replace what is stored.
    if (status_ && status_->generation >= report->generation) return false;
    status_ = std::move(*report);
    return true;
}

std::optional<ZVRemoteMediaTelemetry> ZVRemoteMediaTelemetryState::status() const {
    std::lock_guard<std::mutex> guard(lock_);
    return status_;
}

void ZVRemoteMediaTelemetryState::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    status_.reset();
}

int ZVRemoteHostTelemetryState::ingestStatusMessage(uint32_t kind, std::string_view text) {
    if (kind == 46) return mediaTelemetry_.update(kind, text) ? 1 : 0;
    if (kind != 44) return 0;
    auto status = parseStartupStatusLine(text);
    if (!status) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    if (startupStatus_ && status->generation < startupStatus_->generation) return 0;
    startupStatus_ = std::move(*status);
    return 2;
}

ZVRemoteMediaTelemetryReport ZVRemoteHostTelemetryState::metricsSnapshot() const {
    ZVRemoteMediaTelemetryReport report;
    if (auto status = startupStatus()) {
        report.encoder = status->hardware ? "hardware" : "software";
        report.hardwareEncoder = status->hardware;
        report.hardwareEncoderKnown = true;
        report.remoteOutputWidth = int32_t(status->mode.width);
        report.remoteOutputHeight = int32_t(status->mode.height);
        report.remoteOutputRate = int32_t(status->mode.refreshRate);
        report.remoteMediaBackend = status->backend;
        return report;
    }
    if (auto telemetry = mediaTelemetry_.status()) {
        report.encoder = telemetry->encoder;
        report.hardwareEncoder = telemetry->encoder == "hardware";
        report.hardwareEncoderKnown = true;
        report.remoteOutputWidth = int32_t(telemetry->width);
        report.remoteOutputHeight = int32_t(telemetry->height);
        report.remoteOutputRate = int32_t(telemetry->configuredRate);
        report.remoteMediaBackend = telemetry->backend;
    }
    return report;
}

std::optional<ZVRemoteStartupStatus> ZVRemoteHostTelemetryState::startupStatus() const {
    std::lock_guard<std::mutex> guard(lock_);
    return startupStatus_;
}

void ZVRemoteHostTelemetryState::clear() {
    mediaTelemetry_.clear();
    std::lock_guard<std::mutex> guard(lock_);
    startupStatus_.reset();
}

}  // namespace corvessa
