#pragma once
// Xlib reports protocol errors through one process-wide handler and ends the process on a lost
// connection unless told otherwise. Every X connection of the process shares these: a failed
// request is noted for the thread that made it, and a lost connection ends only what used it.
namespace corvessa::platform {

// Installs the handlers (once) and makes Xlib safe for several threads; call before opening.
void installX11ErrorHandlers();
// The code of the last protocol error on this thread, 0 when none since it was set to 0.
int& x11LastError();

}  // namespace corvessa::platform
