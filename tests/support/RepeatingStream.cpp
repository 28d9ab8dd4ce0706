#include "support/RepeatingStream.h"

#include <chrono>

namespace corvessa::testing {

RepeatingStream::RepeatingStream(StreamingTestHost& host, const TestClip& clip)
    : sender_([this, &host, &clip] {
          while (!stop_) {
              for (size_t index = 0; index < clip.frames.size() && !stop_; ++index) {
                  host.sendFrame(clip.frames[index]);
                  std::this_thread::sleep_for(std::chrono::milliseconds(33));
              }
          }
      }) {}

RepeatingStream::~RepeatingStream() {
    stop_ = true;
    sender_.join();
}

}  // namespace corvessa::testing
