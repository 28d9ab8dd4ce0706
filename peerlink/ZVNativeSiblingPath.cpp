#include "peerlink/ZVNativeSiblingPath.h"

#include "peerlink/ZVDatagramSocket.h"

namespace corvessa {

ZVNativeSourceSocket::~ZVNativeSourceSocket() {
    if (owns) closeDescriptor(descriptor);
}

}  // namespace corvessa
