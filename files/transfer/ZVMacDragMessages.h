#pragma once
// The fixed shapes of the drag messages: page capacities, range limits, statuses and the
// dragResult payload, and the names a Windows peer can store.
#include <cstdint>
#include <string_view>

#include "common/Bytes.h"
#include "files/storage/ZVFileReason.h"

namespace corvessa {

inline constexpr size_t kDragBeginHeadBytes = 24;
inline constexpr size_t kDragPageHeadBytes = 16;
inline constexpr size_t kDragEntryHeadBytes = 24;
// Entry bytes a manifest page can hold beside its head within the payload limit.
inline constexpr size_t kDragFirstPageCapacity = 262'084;
inline constexpr size_t kDragLaterPageCapacity = 262'092;
inline constexpr size_t kDragMaximumEntries = 4096;
inline constexpr size_t kDragMaximumPaths = 4096;
// How long a dropped file's source is kept waiting for the receiver's first word (a range asked
// for, or its answer): a source gives up on its own after some seconds, and must never be told
// of a success the receiver did not give.
inline constexpr uint64_t kDropAnswerLimitNanoseconds = 8'000'000'000ULL;
inline constexpr uint32_t kDragMaximumRangeBytes = 245'760;
inline constexpr size_t kDragRangeRequestBytes = 24;
inline constexpr size_t kDragRangeDataHeadBytes = 28;
inline constexpr size_t kDragResultBytes = 12;
inline constexpr size_t kDragMaximumOutstandingRanges = 32;
inline constexpr uint32_t kDragStatusInvalidArgument = 0x80070057;  // E_INVALIDARG
inline constexpr uint32_t kDragStatusFailed = 0x80004005;           // E_FAIL
inline constexpr uint32_t kDragFolderAttribute = 0x10;
inline constexpr uint32_t kDragFileAttribute = 0x80;

// status, success, reason: 0, 1, 0 for a success; E_FAIL, 0, the reason (none and unspecified
// both as 1) for a failure.
ZVBytes encodeDragResultPayload(bool success, ZVFileReason reason);

// A relative path ("/"-separated) that a Windows peer can create as it is: valid, no ":", no
// component ending in a space or a dot, and no reserved device name as a component's base.
bool isWindowsSafeRelativePath(std::string_view path);

}  // namespace corvessa
