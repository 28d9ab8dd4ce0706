#pragma once

namespace corvessa {

// The host program's entry: utility modes, or a session for the parent application.
int hostMain(int argc, char** argv);

}  // namespace corvessa
