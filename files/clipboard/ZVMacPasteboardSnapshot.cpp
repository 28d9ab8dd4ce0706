#include "files/clipboard/ZVMacPasteboardSnapshot.h"

#include "platform/MainQueue.h"

namespace corvessa {

namespace {

using platform::PasteboardReadStatus;

ZVMacPasteboardSnapshot excludedAt(int64_t changeCount) {
    return {changeCount, {}, std::nullopt, ZVMacPasteboardReadStatus::excluded};
}

template <typename Work>
auto onMainQueue(Work work) -> decltype(work()) {
    auto queue = platform::mainQueue();
    if (queue->isCurrent()) return work();
    std::optional<decltype(work())> result;
    queue->sync([&] { result = work(); });
    return std::move(*result);
}

}  // namespace

bool isExcludedPasteboardType(const std::string& type) {
    return type == "org.nspasteboard.ConcealedType" || type == "org.nspasteboard.TransientType" ||
           type == "x-kde-passwordManagerHint";
}

ZVMacPasteboardSnapshot ZVMacPasteboardSnapshot::read(platform::Pasteboard& pasteboard) {
    int64_t start = pasteboard.changeCount();
    auto types = pasteboard.types();
    if (types.status == PasteboardReadStatus::unanswered) return excludedAt(start);
    for (const auto& type : types.value) {
        if (isExcludedPasteboardType(type)) return excludedAt(start);
    }
    auto paths = pasteboard.filePaths();
    if (paths.status == PasteboardReadStatus::unanswered) return excludedAt(start);
    auto text = pasteboard.string();
    if (text.status == PasteboardReadStatus::unanswered) return excludedAt(start);
    // The offered types belong to one owner: a new owner moves the change count, so the count
    // alone tells whether the reading stayed consistent.
    if (pasteboard.changeCount() != start) return {start, {}, std::nullopt, ZVMacPasteboardReadStatus::changed};
    ZVMacPasteboardSnapshot snapshot;
    snapshot.changeCount = start;
    if (paths.status == PasteboardReadStatus::value) snapshot.filePaths = std::move(paths.value);
    // Text too long to read whole stays absent: a cut text must never travel.
    if (text.status == PasteboardReadStatus::value) snapshot.text = std::move(text.value);
    return snapshot;
}

ZVMacPasteboardSnapshot readGeneralPasteboardSnapshot() {
    return onMainQueue([] { return ZVMacPasteboardSnapshot::read(*platform::generalPasteboard()); });
}

std::optional<ZVMacPasteboardSnapshot> readPasteboardSnapshotIfChanged(std::optional<int64_t> consumed) {
    return onMainQueue([consumed]() -> std::optional<ZVMacPasteboardSnapshot> {
        auto pasteboard = platform::generalPasteboard();
        if (consumed && *consumed == pasteboard->changeCount()) return std::nullopt;
        return ZVMacPasteboardSnapshot::read(*pasteboard);
    });
}

}  // namespace corvessa
