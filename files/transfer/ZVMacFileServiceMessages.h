#pragma once
// The payloads of the file-system service (list, roots, folder creation, file operations and
// their answers) and the packing of answers into batches. Integers are little-endian.
//
//   listRequest       u32 page size (1..4096), u16 path length L, L bytes of UTF-8 path
//   mkdirRequest      the whole payload is the UTF-8 path
//   listPage          u16 path length, u16 entry count, u32 page index, u32 has more, u32 error,
//                     path, entries (u32 attributes, u64 size, u64 time, u16 name length,
//                     u8 folder, u8 0, name)
//   listError         a listPage without entries, then a u32 reason
//   rootsPage         u16 root count, u16 root style, roots (u32 drive type, u32 ready, u64 total,
//                     u64 free, u16 path length, u16 name length, path, name)
//   operationRequest  u16 operation, u16 source count, u32 0, u16 destination length, u16 0,
//                     sources (u16 length, path), destination
//   operationResult   u32 status, u16 text length, text, u32 reason
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"
#include "files/storage/ZVMacFileRecords.h"
#include "files/storage/ZVMacPreparedFileResponse.h"
#include "files/transfer/ZVFileMessage.h"

namespace corvessa {

// Windows attribute bits of a listed entry.
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;

// Limits of a batch: one message at most 1 MiB, the whole batch at most 8 MiB.
inline constexpr size_t kMaximumBatchMessageBytes = 1'048'576;
inline constexpr size_t kMaximumBatchBytes = 8'388'608;

struct ZVListRequest {
    std::string path;
    uint32_t pageSize = 0;
};

// Every (type, payload) encoded under the request ID, in order, each with priority 0; none when
// one does not encode, is over 1 MiB, or the batch would pass 8 MiB.
std::optional<ZVMacPreparedFileResponseBatch> makePreparedFileResponseBatch(
    const std::vector<std::pair<ZVFileMessageType, ZVBytes>>& replies, ZVByteView requestID);

ZVBytes encodeListRequest(std::string_view path, uint32_t pageSize);
// A listRequest of exactly 6 + L bytes with a page size of 1..4096 and a UTF-8 path.
std::optional<ZVListRequest> decodeListRequest(const ZVFileMessage& message);

// Entries whose names are 64 KiB or longer are left out before counting.
ZVBytes encodeListPage(const ZVMacFilePage& page);
// The page's path and index with no entries, not more, its error, then the reason.
ZVBytes encodeListError(std::string_view path, uint32_t pageIndex, int32_t error, uint32_t reason);
// Roots whose path or name is 64 KiB or longer are left out before counting.
ZVBytes encodeRootsPage(const std::vector<ZVMacFileRoot>& roots);
// A text of 65526 bytes or more is left out; the reason is 0 for status 0, else at least 1.
ZVBytes encodeOperationResult(uint32_t status, std::string_view text, uint32_t reason);
// The last four bytes as a u32; none for a payload shorter than 4 bytes.
std::optional<uint32_t> trailingReasonCode(ZVByteView payload);

}  // namespace corvessa
