#include "platform/XdndMessageRedirect.h"

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include <X11/Xlib.h>
#include <X11/Xlibint.h>

#include "platform/X11Errors.h"

namespace corvessa::platform {

namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

struct Owner {
    WireToEvent previous = nullptr;
    std::array<Atom, 4> messages{};  // XdndEnter, XdndPosition, XdndLeave, XdndDrop
};

struct Destination {
    const X11Connection* to = nullptr;
    Window proxy = None;
};

// The converter Xlib calls for every ClientMessage it reads has no context of its own: the
// owners and windows it serves live here. It runs with the owner's display locked, so nothing
// here touches an owner's display while holding `lock`.
struct Registry {
    std::mutex lock;
    std::map<Display*, Owner> owners;
    std::map<std::pair<Display*, Window>, Destination> windows;
};

Registry& registry() {
    static Registry* shared = new Registry();  // used by converters until the process ends
    return *shared;
}

Bool redirectXdndMessage(Display* display, XEvent* event, xEvent* wire) {
    auto& shared = registry();
    WireToEvent previous = _XWireToEvent;
    {
        std::lock_guard<std::mutex> guard(shared.lock);
        auto owner = shared.owners.find(display);
        if (owner != shared.owners.end() && owner->second.previous) previous = owner->second.previous;
    }
    Bool converted = previous(display, event, wire);
    if (!converted || event->type != ClientMessage || event->xclient.format != 32) return converted;
    std::lock_guard<std::mutex> guard(shared.lock);
    auto owner = shared.owners.find(display);
    if (owner == shared.owners.end()) return converted;
    bool xdnd = false;
    for (Atom message : owner->second.messages) xdnd = xdnd || event->xclient.message_type == message;
    if (!xdnd) return converted;
    auto destination = shared.windows.find({display, event->xclient.window});
    if (destination == shared.windows.end()) return converted;
    // The owner never sees it: it would answer the drag itself. Held under the lock, the
    // destination's connection cannot close meanwhile.
    const X11Connection& to = *destination->second.to;
    if (!to.lost()) {
        XEvent copy = *event;
        copy.xclient.display = to.get();
        XSendEvent(to.get(), destination->second.proxy, False, NoEventMask, &copy);
        XFlush(to.get());
    }
    return False;
}

}  // namespace

std::unique_ptr<XdndMessageRedirect> XdndMessageRedirect::install(_XDisplay* owner, unsigned long window,
                                                                  const X11Connection& to, unsigned long proxy) {
    if (!owner || window == None) return nullptr;
    auto& shared = registry();
    // Outside the lock: these calls lock the owner's display, under which the converter takes it.
    Owner entry;
    const char* names[] = {"XdndEnter", "XdndPosition", "XdndLeave", "XdndDrop"};
    for (size_t i = 0; i < entry.messages.size(); ++i) entry.messages[i] = XInternAtom(owner, names[i], False);
    {
        std::lock_guard<std::mutex> guard(shared.lock);
        entry.previous = shared.owners[owner].previous;
        shared.owners[owner] = entry;
    }
    // A display opened where a closed one was has Xlib's own converter again.
    WireToEvent previous = XESetWireToEvent(owner, ClientMessage, redirectXdndMessage);
    if (previous != redirectXdndMessage) {
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.owners[owner].previous = previous;
    }
    std::unique_ptr<XdndMessageRedirect> redirect(new XdndMessageRedirect());
    redirect->owner_ = owner;
    redirect->window_ = window;
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.windows[{owner, window}] = Destination{&to, proxy};
    return redirect;
}

XdndMessageRedirect::~XdndMessageRedirect() {
    // The converter stays on the owner's display (it passes everything else through): another
    // may have been put over it since, and the owner may be gone.
    auto& shared = registry();
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.windows.erase({owner_, window_});
}

}  // namespace corvessa::platform
