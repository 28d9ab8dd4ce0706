#pragma once
// The clipboard of a private X display through xclip, as another program on that desktop uses
// it: copying leaves an xclip behind that serves the bytes until something else is copied.
#include <optional>
#include <string>

namespace corvessa::testing {

// Whether xclip is installed.
bool xclipAvailable();
// Offers the bytes as the CLIPBOARD selection of the display under this target.
bool xclipCopy(const std::string& display, const std::string& bytes, const std::string& target = "UTF8_STRING");
// What the CLIPBOARD selection's owner gives for the target; none when xclip fails.
std::optional<std::string> xclipPaste(const std::string& display, const std::string& target = "UTF8_STRING");

}  // namespace corvessa::testing
