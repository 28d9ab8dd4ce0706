#pragma once
// The kinds of the text messages the controller and the host exchange on the user-data channel,
// as the controller names them.
#include <cstdint>

namespace corvessa {

inline constexpr uint32_t kClipboardTextKind = 7;
inline constexpr uint32_t kResolutionRequestKind = 30;
inline constexpr uint32_t kResolutionAnswerKind = 31;
inline constexpr uint32_t kStreamSettingsKind = 32;
inline constexpr uint32_t kStreamSettingsAnswerKind = 33;
inline constexpr uint32_t kDisplayListRequestKind = 35;
inline constexpr uint32_t kDisplayListKind = 36;
// Both ways: the controller's probe and the host's microphone bridge status.
inline constexpr uint32_t kMicrophoneStatusKind = 39;
inline constexpr uint32_t kGuestListKind = 40;
inline constexpr uint32_t kAdminSessionBindingKind = 43;
inline constexpr uint32_t kHostStatusLineKind = 44;
inline constexpr uint32_t kStableKind = 45;
inline constexpr uint32_t kMediaTelemetryKind = 46;
inline constexpr uint32_t kPointerStatusKind = 47;
inline constexpr uint32_t kDefaultMicrophoneStatusKind = 48;

}  // namespace corvessa
