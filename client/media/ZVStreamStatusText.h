#pragma once
// Readers of the host's stream answers as the stream policy takes them: the resolution status of
// kind 31 ("WxH@R|status[;gen=G][;resource=...]") and the display list of kind 36.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "client/media/ZVStreamPolicy.h"

namespace corvessa {

struct ZVModeQuad {
    int64_t width = 0;
    int64_t height = 0;
    int64_t rate = 0;
    int64_t status = 0;
    bool operator==(const ZVModeQuad&) const = default;
};
// A leading width "x" height "@" rate "|" status; each number may follow blanks and carry a
// sign and lies in the signed 32-bit range, each separator follows its number at once; the rest
// of the text is not read.
std::optional<ZVModeQuad> parseModeQuad(std::string_view text);
// The digits after the first ";gen=": 0 when absent, at most 4294967295.
int64_t parseStatusGeneration(std::string_view text);
// 2 for ";resource=commit_exhausted", else 1 for ";resource=low_commit", else 0.
int resourceStatusFlag(std::string_view text);

// Leading white space, an optional sign, then digits up to the first other character; the value
// saturates at the signed 32-bit range; no digits give 0.
int64_t parseDisplayInteger(std::string_view text);
// The host's displays of a display-list text: ";"-separated elements (the first is skipped), each
// of at least 8 "|" fields.
std::vector<ZVRemoteDisplay> parseRemoteDisplays(std::string_view text);

}  // namespace corvessa
