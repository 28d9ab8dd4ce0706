#include "session/ZVMicrophoneBridgeStatus.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/CommandParsers.h"

namespace corvessa {

namespace {

constexpr size_t kDeviceLimit = 128;
constexpr size_t kTextLimit = 256;

bool isControl(UChar32 scalar) { return u_charType(scalar) == U_CONTROL_CHAR; }

// Calls visit with every scalar and its bytes; false at the first broken sequence.
template <typename Visit>
bool eachScalar(std::string_view text, Visit visit) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = int32_t(text.size());
    int32_t at = 0;
    while (at < length) {
        int32_t start = at;
        UChar32 scalar;
        U8_NEXT(bytes, at, length, scalar);
        if (scalar < 0) return false;
        visit(scalar, text.substr(size_t(start), size_t(at - start)));
    }
    return true;
}

bool isValidDevice(std::string_view device) {
    if (device.empty() || device.size() > kDeviceLimit) return false;
    bool control = false;
    bool valid = eachScalar(device, [&](UChar32 scalar, std::string_view) { control = control || isControl(scalar); });
    return valid && !control;
}

bool isBackend(std::string_view text) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

bool isMissingReason(std::string_view text) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

bool isDefaultInputStatus(std::string_view text) {
    return text == "active" || text == "restored" || text == "unavailable" || text == "user-overridden";
}

}  // namespace

std::string reportedMicrophoneDeviceName(std::string_view name) {
    std::string cut;
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    int32_t length = int32_t(name.size());
    int32_t at = 0;
    while (at < length) {
        int32_t start = at;
        UChar32 scalar;
        U8_NEXT(bytes, at, length, scalar);
        if (scalar < 0) continue;  // a broken byte is left out
        std::string_view piece = name.substr(size_t(start), size_t(at - start));
        if (scalar == '|' || isControl(scalar)) piece = " ";
        if (cut.size() + piece.size() > kDeviceLimit) break;
        cut.append(piece);
    }
    return cut.empty() ? "none" : cut;
}

std::string ZVMicrophoneBridgeStatus::reportKey(const ZVMicrophoneBridgeStatus& status) {
    // Field by field into one string: no temporary strings joined with "+".
    std::string text = status.ready ? "ready" : "unavailable";
    auto field = [&text](std::string_view value) {
        text += '|';
        text += value;
    };
    field(status.backend);
    field(reportedMicrophoneDeviceName(status.device));
    if (status.defaultInputStatus || status.missingReason) field(status.defaultInputStatus.value_or(""));
    if (!status.ready && status.missingReason) field(*status.missingReason);
    return text;
}

std::optional<ZVMicrophoneBridgeStatus> parseMicrophoneBridgeStatus(std::string_view text) {
    if (text.empty() || text.size() > kTextLimit) return std::nullopt;
    if (!eachScalar(text, [](UChar32, std::string_view) {})) return std::nullopt;
    auto fields = splitKeepingEmpty(text, '|');
    if (fields.size() < 3 || fields.size() > 5) return std::nullopt;
    ZVMicrophoneBridgeStatus status;
    if (fields[0] == "ready") {
        status.ready = true;
    } else if (fields[0] != "unavailable") {
        return std::nullopt;
    }
    if (!isBackend(fields[1]) || !isValidDevice(fields[2])) return std::nullopt;
    status.backend = std::string(fields[1]);
    status.device = std::string(fields[2]);
    if (fields.size() >= 4) {
        bool emptyAllowed = fields.size() == 5;
        if (fields[3].empty()) {
            if (!emptyAllowed) return std::nullopt;
        } else if (isDefaultInputStatus(fields[3])) {
            status.defaultInputStatus = std::string(fields[3]);
        } else {
            return std::nullopt;
        }
    }
    if (fields.size() == 5) {
        if (status.ready || !isMissingReason(fields[4])) return std::nullopt;
        status.missingReason = std::string(fields[4]);
    }
    return status;
}

}  // namespace corvessa
