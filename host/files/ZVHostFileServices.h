#pragma once
// The host's file services, each built once on first use from whichever queue asks first: the
// file bridge (host role) and the request scheduler of its dispatcher (inactive until a guest
// is admitted). Until the dispatcher serves requests its scheduler has no channel to answer on,
// so its deliveries are refused.
#include <memory>
#include <mutex>

#include "files/storage/ZVMacFileRequestScheduler.h"
#include "files/storage/ZVMacPreparedFileResponse.h"
#include "files/transfer/ZVMacFileBridge.h"

namespace corvessa {

class ZVHostFileServices {
public:
    using RequestScheduler = ZVMacFileRequestScheduler<ZVMacScheduledFileResponse>;

    std::shared_ptr<ZVMacFileBridge> fileBridge();
    std::shared_ptr<RequestScheduler> requestScheduler();
    // The bridge only when it was already built (shutdown must not build it for nothing).
    std::shared_ptr<ZVMacFileBridge> existingFileBridge() const;

private:
    mutable std::mutex lock_;
    std::shared_ptr<ZVMacFileBridge> fileBridge_;
    std::shared_ptr<RequestScheduler> scheduler_;
};

}  // namespace corvessa
