// Leaks inside system libraries that sanitizer builds are told to look past; every program and
// test links this (see the platform library's link options). Only what the libraries keep for
// themselves belongs here:
// - libdbus: the connections SDL opens for input methods and the screen saver keep buffers the
//   D-Bus library never frees;
// - libx265: the HEVC encoder's frame filters are not freed when the encoder closes.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n"
           "leak:libx265.so\n";
}
