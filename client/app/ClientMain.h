#pragma once

namespace corvessa {

// The controller program's entry: utility modes, or a session for the parent application.
int clientMain(int argc, char** argv);

}  // namespace corvessa
