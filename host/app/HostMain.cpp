#include "host/app/HostMain.h"

#include "common/EventLine.h"

namespace corvessa {

int hostMain(int, char**) {
    writeStandardError("Usage: corvessa-host sessionID [signalHost] [signalPort] ...");
    return 2;
}

}  // namespace corvessa
