#pragma once
// New transfer and request IDs: the 16 bytes of a new random UUID.
#include "common/Bytes.h"

namespace corvessa {

ZVBytes newTransferID();

}  // namespace corvessa
