#include "support/Xdotool.h"

#include <cstdlib>

namespace corvessa::testing {

int xdotool(const std::string& display, const std::string& arguments) {
    return std::system(("DISPLAY=" + display + " xdotool " + arguments + " >/dev/null 2>&1").c_str());
}

}  // namespace corvessa::testing
