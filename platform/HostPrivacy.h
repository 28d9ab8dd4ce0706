#pragma once
// What the desktop session lets this process do, read without asking anyone: capture the screen
// (an X display can be opened), post input (the display offers XTEST) and watch the keyboard
// (the display offers RECORD). X11 has no consent dialogs, so a request changes nothing here.
namespace corvessa::platform {

enum class InputListenAccess { granted, denied, unknown };

bool screenCaptureAvailable();
bool inputInjectionAvailable();
// unknown when no display can be opened; denied when the display lacks RECORD.
InputListenAccess inputListenAccess();

}  // namespace corvessa::platform
