#include "client/app/ClientMain.h"

#include <string_view>

#include "client/app/ClientUtilityModes.h"
#include "common/EventLine.h"

namespace corvessa {

int clientMain(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "--resolve-udp") {
        // Exactly one host name; anything else exits at once without output.
        return argc == 3 ? runResolveUdpMode(argv[2]) : 2;
    }
    if (argc < 3) {
        writeStandardError("usage: corvessa-client --resolve-udp HOST | --local-ipv6 PORT [SCOPE] | --list-audio | SESSION-ARGUMENTS...");
        return 2;
    }
    return 2;
}

}  // namespace corvessa
