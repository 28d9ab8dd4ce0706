#pragma once
// The reliable data channel's send operation over a datagram sender, as the programs give it: a
// datagram the link refused is a failed send, not an error.
#include "peerlink/ZVDatagramSender.h"
#include "peerlink/ZVReliableDataChannel.h"

namespace corvessa::testing {

// The sender must outlive the operation.
ZVReliableDataChannel::SendOperation sendingThrough(ZVDatagramSender& sender);

}  // namespace corvessa::testing
