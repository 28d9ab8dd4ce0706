#pragma once
// Opens a web address in the user's browser (xdg-open), without waiting for it.
#include <string>

namespace corvessa::platform {

// Only http and https addresses are opened; false when the opener cannot be started.
bool openWebAddress(const std::string& address);

}  // namespace corvessa::platform
