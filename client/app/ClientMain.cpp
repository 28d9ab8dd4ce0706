#include "client/app/ClientMain.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "client/app/ClientUtilityModes.h"
#include "client/app/ZVClientLaunchArguments.h"
#include "client/app/ZVClientApplication.h"
#include "session/ZVMicrophoneDeviceCatalog.h"
#include "common/EventLine.h"
#include "peerlink/ZVLocalIPv6Discovery.h"
#include "platform/MainQueue.h"
#include "platform/NativeWindow.h"

namespace corvessa {

namespace {

constexpr const char* kUsage = "Usage: corvessa-client sessionID peerID [... mediaHost mediaPort sessionKey]";

int listAudioInputs() {
    std::string lines;
    for (const auto& name : ZVMicrophoneDeviceCatalog::load().displayNames()) lines += "ZV_MIC " + name + "\n";
    if (!lines.empty()) writeStandardOutput(lines);
    return 0;
}

int runSession(const std::vector<std::string>& arguments) {
    // The display belongs to the main queue, and the window is sized for its screen.
    platform::mainQueue()->sync([] { platform::openNativeDisplay(); });
    std::shared_ptr<ZVClientApplication> application;
    try {
        application = ZVClientApplication::create(arguments);
    } catch (...) {
        emitEventLine(R"({"type":"network-failed","error":"media_transport_init"})");
        platform::mainQueue()->sync([] { platform::closeNativeDisplay(); });
        return 3;
    }
    platform::mainQueue()->sync([&] { application->finishLaunching(); });
    application->runUntilTerminated();
    application.reset();
    platform::mainQueue()->sync([] { platform::closeNativeDisplay(); });
    // Every worker ends before the process does, so per-thread library state is released in order.
    platform::mainQueue()->shutdown();
    if (platform::nativeDisplayLost()) {
        // Our teardown has run and the goodbyes are sent; the X and GL libraries' own destructors
        // would wait for ever on the dead connection (libGLX closes its display extension under
        // a lock the broken connection still holds), so the process leaves without them.
        std::fflush(nullptr);
        _exit(0);
    }
    return 0;
}

}  // namespace

int clientMain(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    // Read once: the key's bytes leave the process's visible command line before any thread starts.
    scrubSessionKeyArgument(argc, argv);
    if (arguments.size() < 2) {
        writeStandardError(kUsage);
        return 2;
    }
    const std::string& mode = arguments[1];
    if (mode == "--local-ipv6") return ZVNativeIPv6::printLocalIPv6Candidates(arguments);
    if (mode == "--resolve-udp") {
        // Exactly one host name; anything else exits at once without output.
        return arguments.size() == 3 ? runResolveUdpMode(arguments[2]) : 2;
    }
    if (arguments.size() != 2) return runSession(arguments);
    if (mode == "--list-audio") return listAudioInputs();
    writeStandardError(kUsage);
    return 2;
}

}  // namespace corvessa
