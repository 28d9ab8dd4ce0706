#pragma once
// The process's main queue, and the park of the main thread once a program has handed its work
// to queues (signal sources deliver onto the main queue; see SignalSource.h).
#include <memory>

#include "platform/DispatchQueue.h"

namespace corvessa::platform {

// A serial queue standing in for the platform's main queue ("com.corvessa.main").
std::shared_ptr<DispatchQueue> mainQueue();

// Parks the calling thread for the rest of the process; the process ends by exit().
[[noreturn]] void parkMainThread();

}  // namespace corvessa::platform
