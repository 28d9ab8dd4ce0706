#pragma once
// The send operation both programs give their reliable data channel: file traffic leaves only
// while the session's features grant a file function, clipboard text and acknowledgements always.
#include <memory>

#include "session/ZVDesktopSessionFeatureGate.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVSecureDatagramTransport.h"

namespace corvessa {

// True when a datagram of this type and payload may leave under the gate's current grant.
bool reliableDatagramAllowed(uint8_t type, ZVByteView payload, const ZVDesktopSessionFeatureGate& gate);

// The gate must outlive the channel calls the operation is used in (it is the owner's member);
// the transport is held weakly, and a send error counts as refused.
ZVReliableDataChannel::SendOperation makeReliableSendOperation(std::weak_ptr<ZVSecureDatagramTransport> transport,
                                                               const ZVDesktopSessionFeatureGate& gate);
// The same rules for a pump's run of fragments: the leading ones the grant lets out go to the
// link together; the first one it holds back ends the run.
ZVReliableDataChannel::BatchSendOperation makeReliableBatchSendOperation(std::weak_ptr<ZVSecureDatagramTransport> transport,
                                                                         const ZVDesktopSessionFeatureGate& gate);

}  // namespace corvessa
