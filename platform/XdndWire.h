#pragma once
// What both ends of an XDND drag read and send on X: window properties and the protocol's
// client messages, whose first long names the sending window.
#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace corvessa::platform {

// A property of a window as bytes, with its type and format.
struct XdndProperty {
    Atom type = None;
    int format = 0;
    std::string bytes;
    unsigned long items = 0;
};

// None when the property is not there (or has another type than a type asked for).
std::optional<XdndProperty> readXdndProperty(Display* display, Window window, Atom name,
                                             Atom type = AnyPropertyType);
// The first 32-bit item, as X hands it over (in a long).
std::optional<unsigned long> firstLong(const std::optional<XdndProperty>& property);
// Every 32-bit item as an atom; empty for a property of another format.
std::vector<Atom> atomsOf(const std::optional<XdndProperty>& property);

// Sends an XDND message about `addressed` (the window the drag is over, or the source) to
// `destination` (that window or its proxy), from `sender`, and flushes it.
void sendXdndMessage(Display* display, Window destination, Window addressed, Window sender, Atom type, long l1,
                     long l2, long l3, long l4);

}  // namespace corvessa::platform
