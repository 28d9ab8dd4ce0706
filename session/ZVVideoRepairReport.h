#pragma once
// The controller's video repair report (user-data kind 51, controller to host), sent once a
// second while a session runs: "parity=<version>;loss=<parts per million>". It announces that the
// controller understands type-38 video parity (version 1), and carries the share of video
// fragments it found lost, from which the host sizes the parity. A host that knows no kind 51
// ignores it without an answer, and a controller that never sends it is never sent parity.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa {

inline constexpr uint32_t kVideoRepairReportKind = 51;

struct ZVVideoRepairReport {
    uint32_t parityVersion = 1;
    uint32_t lossPerMillion = 0;
    bool operator==(const ZVVideoRepairReport&) const = default;
};

std::string videoRepairReportText(const ZVVideoRepairReport& report);
// The report back, or nothing unless the text is exactly that form with a version of at least 1
// and a loss of at most 1000000 (decimal, no sign; at most 64 bytes).
std::optional<ZVVideoRepairReport> parseVideoRepairReport(std::string_view text);

// The loss the controller reports: each second's share of fragments lost, taken at once when it
// is higher than the estimate and let down by a fifth of the difference a second when it is
// lower, so that parity does not stop at the first second that happened to lose nothing; below
// 0.02% it is none.
class ZVVideoLossEstimate {
public:
    // One second's fragments: lost (estimated) and received. Gives the estimate.
    double update(uint64_t lost, uint64_t received);
    double value() const { return estimate_; }

private:
    double estimate_ = 0;
};

}  // namespace corvessa
