// A test-only XdndAware window on $DISPLAY at a place of its own, titled as asked.
//
//   corvessa-xdnd-window --geometry WxH+X+Y --title TITLE [--folder DIR] [--seconds N]
//
// Plain, it refuses every drag (as an application taking no files would) and prints
// "position X Y" for each position. With --folder it stands in for a folder window: it takes
// drags offering XdndDirectSave0, and on the drop writes back the URI of DIR/NAME (NAME from the
// source) and asks for XdndDirectSave0, printing "drop NAME" and then "answer CODE" with the
// source's answer. It ends after N seconds (300 unless given) or with its display.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <poll.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/PasteboardText.h"

namespace {

std::string readString(Display* display, Window window, Atom property, bool remove) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, window, property, 0, 4096, remove ? True : False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 8)
        text.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return text;
}

void sendMessage(Display* display, Window to, Window self, const char* type, long l1, long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = to;
    event.xclient.message_type = XInternAtom(display, type, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(self);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display, to, False, NoEventMask, &event);
    XFlush(display);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned width = 0, height = 0;
    int x = 0, y = 0;
    std::string title = "xdnd window";
    std::optional<std::string> folder;
    double seconds = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--geometry") {
            if (std::sscanf(argv[i + 1], "%ux%u+%d+%d", &width, &height, &x, &y) != 4) return 2;
        } else if (option == "--title") title = argv[i + 1];
        else if (option == "--folder") folder = argv[i + 1];
        else if (option == "--seconds") seconds = std::atof(argv[i + 1]);
        else return 2;
    }
    if (width == 0 || height == 0) return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
    attributes.override_redirect = True;
    Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XStoreName(display, window, title.c_str());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    const long version = 5;
    XChangeProperty(display, window, XInternAtom(display, "XdndAware", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
    XMapRaised(display, window);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);

    const Atom directSave = XInternAtom(display, "XdndDirectSave0", False);
    Window source = None;
    bool offersDirectSave = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (XPending(display) == 0) {
            pollfd wait{ConnectionNumber(display), POLLIN, 0};
            if (poll(&wait, 1, 100) > 0 && (wait.revents & (POLLHUP | POLLERR))) break;
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionNotify && event.xselection.target == directSave) {
            std::string answer =
                event.xselection.property == None ? "none" : readString(display, window, event.xselection.property, true);
            std::printf("answer %s\n", answer.c_str());
            std::fflush(stdout);
            sendMessage(display, source, window, "XdndFinished", answer == "S" ? 1 : 0,
                        answer == "S" ? long(XInternAtom(display, "XdndActionCopy", False)) : 0, 0, 0);
            continue;
        }
        if (event.type != ClientMessage) continue;
        char* name = XGetAtomName(display, event.xclient.message_type);
        std::string message = name ? name : "";
        if (name) XFree(name);
        const long* l = event.xclient.data.l;
        if (message == "XdndEnter") {
            source = Window(l[0]);
            offersDirectSave = l[2] == long(directSave) || l[3] == long(directSave) || l[4] == long(directSave);
        } else if (message == "XdndPosition") {
            std::printf("position %ld %ld\n", (l[2] >> 16) & 0xFFFF, l[2] & 0xFFFF);
            std::fflush(stdout);
            const bool take = folder && offersDirectSave;
            sendMessage(display, source, window, "XdndStatus", take ? 1 : 0, 0, 0,
                        take ? long(XInternAtom(display, "XdndActionCopy", False)) : 0);
        } else if (message == "XdndDrop" && folder) {
            std::string saved = readString(display, source, directSave, false);
            std::printf("drop %s\n", saved.c_str());
            std::fflush(stdout);
            std::string uri = corvessa::platform::uriListFromPaths({*folder + "/" + saved}, false);
            uri.resize(uri.size() - 2);  // one URI, without its line end
            XChangeProperty(display, source, directSave, XInternAtom(display, "text/plain", False), 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(uri.data()), int(uri.size()));
            XConvertSelection(display, XInternAtom(display, "XdndSelection", False), directSave, directSave, window,
                              CurrentTime);
            XFlush(display);
        } else if (message == "XdndDrop") {
            sendMessage(display, source, window, "XdndFinished", 0, 0, 0, 0);
        }
    }
    XCloseDisplay(display);
    return 0;
}
