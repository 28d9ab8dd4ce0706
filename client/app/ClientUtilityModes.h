#pragma once
// The controller's short utility modes for the parent application.
#include <string>

namespace corvessa {

// "--resolve-udp HOST": prints a compact JSON array of at most 16 numeric addresses (IPv4 ones
// first for a host name) with no line ending. Returns the exit status: 0 printed, 1 resolution
// failed (with a message on standard error) or no address had a numeric text (silently).
int runResolveUdpMode(const std::string& host);

}  // namespace corvessa
