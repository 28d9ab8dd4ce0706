#pragma once
// What lies on the screen under a point, as elements with named attributes ("AXRole",
// "AXSubrole", "AXTitle", "AXURL", "AXDocument", "AXWindow"), for choosing the folder a drop
// lands in. One backing reads the X server's windows; tests drive the same look-up from fixtures.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvessa::platform {

using DropElement = uint64_t;

struct DropElementValue {
    enum class Kind { unreadable, none, text, url, element, elements, other };
    Kind kind = Kind::unreadable;
    std::string text;                    // text, or the URL's text
    DropElement element = 0;             // element
    std::vector<DropElement> elements;   // elements
};

class DropElementProvider {
public:
    virtual ~DropElementProvider() = default;
    // The element at a screen point (origin top left, y downward); none when there is none.
    virtual std::optional<DropElement> elementAtPoint(float x, float y) = 0;
    virtual DropElementValue attribute(DropElement element, const std::string& name) = 0;
    // Whether the element belongs to a file manager (or is the desktop).
    virtual bool isFileManagerElement(DropElement element) = 0;
};

}  // namespace corvessa::platform
