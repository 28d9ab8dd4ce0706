#pragma once
// Several datagrams to one destination in one system call: runs of equal-sized datagrams go as
// one UDP segmentation-offload message each (the kernel cuts them into ordinary datagrams), all
// runs in one sendmmsg. Where the kernel refuses segmentation offload the refusal is remembered
// and the datagrams go one message each, still in one sendmmsg.
#include <atomic>
#include <cstddef>
#include <optional>
#include <span>

#include "common/Bytes.h"
#include "peerlink/ZVPeerEndpoint.h"

namespace corvessa {

struct ZVDatagramBatchResult {
    size_t sent = 0;           // leading datagrams written whole
    std::optional<int> error;  // errno (Linux numbering) of the first one that was not
};

// At most kMaxDatagramBatch datagrams per call; segmentOffload is cleared when the kernel refuses it.
constexpr size_t kMaxDatagramBatch = 48;
ZVDatagramBatchResult sendDatagramBatch(std::span<const ZVByteView> datagrams, int descriptor,
                                        const ZVUDPAddress& destination, std::atomic<bool>& segmentOffload);

}  // namespace corvessa
