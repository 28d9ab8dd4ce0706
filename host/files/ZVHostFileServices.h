#pragma once
// The host's file services, each built once on first use from whichever queue asks first: the
// file bridge (host role) and the request scheduler of its dispatcher (inactive until a guest
// is admitted).
#include <memory>
#include <mutex>

#include "files/storage/ZVMacFileRequestScheduler.h"
#include "files/transfer/ZVMacFileBridge.h"

namespace corvessa {

class ZVHostFileServices {
public:
    std::shared_ptr<ZVMacFileBridge> fileBridge();
    std::shared_ptr<ZVMacFileRequestScheduler> requestScheduler();
    // The bridge only when it was already built (shutdown must not build it for nothing).
    std::shared_ptr<ZVMacFileBridge> existingFileBridge() const;

private:
    mutable std::mutex lock_;
    std::shared_ptr<ZVMacFileBridge> fileBridge_;
    std::shared_ptr<ZVMacFileRequestScheduler> scheduler_;
};

}  // namespace corvessa
