#pragma once
// xdotool on a test's private display; its exit status (0 when it did what it was asked).
#include <string>

namespace corvessa::testing {

int xdotool(const std::string& display, const std::string& arguments);

}  // namespace corvessa::testing
