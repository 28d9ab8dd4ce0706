#pragma once
// A failed call into the sound system, carrying its status code (a PulseAudio error number on
// this platform; 0 where the call worked but the answer was unusable, such as a device format
// that cannot be played).
#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvessa::platform {

class OSStatusError : public std::runtime_error {
public:
    explicit OSStatusError(int32_t status)
        : std::runtime_error("OS status " + std::to_string(status)), status_(status) {}
    int32_t status() const { return status_; }

private:
    int32_t status_;
};

}  // namespace corvessa::platform
