#include "platform/MainQueue.h"

#include <unistd.h>

namespace corvessa::platform {

std::shared_ptr<DispatchQueue> mainQueue() {
    static const std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("com.corvessa.main");
    return queue;
}

void parkMainThread() {
    while (true) ::pause();
}

}  // namespace corvessa::platform
