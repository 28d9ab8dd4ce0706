#include "support/SendingThrough.h"

#include "peerlink/ZVWireError.h"

namespace corvessa::testing {

ZVReliableDataChannel::SendOperation sendingThrough(ZVDatagramSender& sender) {
    return [&sender](uint8_t type, ZVByteView payload) {
        try {
            sender.sendApplicationDatagram(type, payload);
            return true;
        } catch (const ZVWireError&) {
            return false;
        }
    };
}

}  // namespace corvessa::testing
