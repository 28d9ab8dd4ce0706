#include "files/transfer/ZVTransferID.h"

#include "platform/Uuid.h"

namespace corvessa {

ZVBytes newTransferID() {
    auto uuid = platform::newUuid();
    return ZVBytes(uuid.begin(), uuid.end());
}

}  // namespace corvessa
