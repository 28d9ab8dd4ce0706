#pragma once
// Error numbers that leave the process (wire, stored records, event lines) use the macOS
// numbering, so peers and parents on either platform read the same values.
namespace corvessa::platform {

// The macOS number for a Linux errno; numbers without a counterpart become EIO (5).
int portableErrno(int linuxErrno);

}  // namespace corvessa::platform
