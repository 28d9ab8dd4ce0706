#pragma once
// A live host's stream of a test clip: sent at 30 pictures a second, over and over from its key
// frame, until the object goes. A controller on a busy machine may drop a late backlog and ask
// for a key frame, which a real host answers; a clip sent once would leave it waiting for good.
#include <atomic>
#include <thread>

#include "support/StreamingTestHost.h"
#include "support/TestVideoClip.h"

namespace corvessa::testing {

class RepeatingStream {
public:
    RepeatingStream(StreamingTestHost& host, const TestClip& clip);
    // Stops after the frame being sent; the host's sender is free again once it returns.
    ~RepeatingStream();
    RepeatingStream(const RepeatingStream&) = delete;
    RepeatingStream& operator=(const RepeatingStream&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

}  // namespace corvessa::testing
