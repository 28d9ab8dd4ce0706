#pragma once
// The host's microphone bridge status and its text form, the text of control message kind 39:
// fields joined by "|": "ready" or "unavailable", the backend, the device name, then the
// default-input status (when it or a missing reason exists) and the missing reason (only while
// not ready). The host writes it; the controller reads it strictly.
#include <optional>
#include <string>
#include <string_view>

namespace corvessa {

struct ZVMicrophoneBridgeStatus {
    bool ready = false;
    std::string backend;
    std::string device;
    std::optional<std::string> defaultInputStatus;
    std::optional<std::string> missingReason;

    // The status text. The device name is cut to what a controller accepts: "|" and control
    // characters become spaces, broken UTF-8 is left out, at most 128 bytes on a character
    // boundary, and "none" when nothing is left.
    static std::string reportKey(const ZVMicrophoneBridgeStatus& status);

    friend bool operator==(const ZVMicrophoneBridgeStatus&, const ZVMicrophoneBridgeStatus&) = default;
};

// The device name as the status text carries it (see reportKey).
std::string reportedMicrophoneDeviceName(std::string_view name);

// The controller's reading: 1 to 256 bytes of UTF-8 and 3 to 5 fields of the grammar above;
// anything else is none.
std::optional<ZVMicrophoneBridgeStatus> parseMicrophoneBridgeStatus(std::string_view text);

}  // namespace corvessa
