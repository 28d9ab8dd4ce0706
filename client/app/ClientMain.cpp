#include "client/app/ClientMain.h"

#include "common/EventLine.h"

namespace corvessa {

int clientMain(int argc, char** argv) {
    (void)argv;
    if (argc < 3) {
        writeStandardError("usage: corvessa-client --resolve-udp HOST | --local-ipv6 PORT [SCOPE] | --list-audio | SESSION-ARGUMENTS...");
        return 2;
    }
    return 2;
}

}  // namespace corvessa
