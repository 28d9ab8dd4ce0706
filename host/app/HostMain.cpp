#include "host/app/HostMain.h"

#include "common/EventLine.h"

namespace corvessa {

int hostMain(int, char**) {
    writeStandardError("usage: corvessa-host SESSION-ID BITRATE FPS CODEC UDP-PORT SIZE LISTEN-ADDRESS");
    return 2;
}

}  // namespace corvessa
