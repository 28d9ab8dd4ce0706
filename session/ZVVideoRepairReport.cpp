#include "session/ZVVideoRepairReport.h"

#include <algorithm>
#include <charconv>

namespace corvessa {

namespace {

std::optional<uint32_t> decimal(std::string_view text) {
    uint32_t value = 0;
    if (text.empty() || text.size() > 10) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string videoRepairReportText(const ZVVideoRepairReport& report) {
    return "parity=" + std::to_string(report.parityVersion) + ";loss=" + std::to_string(report.lossPerMillion);
}

std::optional<ZVVideoRepairReport> parseVideoRepairReport(std::string_view text) {
    constexpr std::string_view parity = "parity=", loss = ";loss=";
    if (text.size() > 64 || !text.starts_with(parity)) return std::nullopt;
    text.remove_prefix(parity.size());
    size_t split = text.find(loss);
    if (split == std::string_view::npos) return std::nullopt;
    auto version = decimal(text.substr(0, split));
    auto lost = decimal(text.substr(split + loss.size()));
    if (!version || *version < 1 || !lost || *lost > 1000000) return std::nullopt;
    return ZVVideoRepairReport{*version, *lost};
}

double ZVVideoLossEstimate::update(uint64_t lost, uint64_t received) {
    const uint64_t total = lost + received;
    if (total == 0) return estimate_;
    const double share = double(lost) / double(total);
    estimate_ = std::max(share, estimate_ - (estimate_ - share) / 5);
    if (estimate_ < 0.0002) estimate_ = 0;
    return estimate_;
}

}  // namespace corvessa
