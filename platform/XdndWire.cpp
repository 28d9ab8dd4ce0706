#include "platform/XdndWire.h"

#include <algorithm>

#include "platform/X11Errors.h"

namespace corvessa::platform {

std::optional<XdndProperty> readXdndProperty(Display* display, Window window, Atom name, Atom type) {
    XdndProperty property;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    x11LastError() = 0;
    if (XGetWindowProperty(display, window, name, 0, 65536, False, type, &property.type, &property.format,
                           &property.items, &after, &data) != Success ||
        property.type == None) {
        if (data) XFree(data);
        return std::nullopt;
    }
    if (data) {
        size_t size = property.format == 8 ? property.items : property.items * sizeof(long);
        property.bytes.assign(reinterpret_cast<const char*>(data), size);
        XFree(data);
    }
    return property;
}

std::optional<unsigned long> firstLong(const std::optional<XdndProperty>& property) {
    if (!property || property->format != 32 || property->items < 1) return std::nullopt;
    long value = 0;
    std::copy_n(property->bytes.data(), sizeof(long), reinterpret_cast<char*>(&value));
    return static_cast<unsigned long>(value);
}

std::vector<Atom> atomsOf(const std::optional<XdndProperty>& property) {
    std::vector<Atom> atoms;
    if (!property || property->format != 32) return atoms;
    for (unsigned long i = 0; i < property->items; ++i) {
        long value = 0;
        std::copy_n(property->bytes.data() + i * sizeof(long), sizeof(long), reinterpret_cast<char*>(&value));
        atoms.push_back(Atom(value));
    }
    return atoms;
}

void sendXdndMessage(Display* display, Window destination, Window addressed, Window sender, Atom type, long l1,
                     long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = addressed;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(sender);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display, destination, False, NoEventMask, &event);
    XFlush(display);
}

}  // namespace corvessa::platform
