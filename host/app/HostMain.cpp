#include "host/app/HostMain.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "common/EventLine.h"
#include "host/app/ZVHostApplication.h"
#include "host/app/ZVHostPermissionCommandLine.h"
#include "host/media/ZVCoreAudioMicrophoneSink.h"
#include "host/media/ZVMicrophoneBridge.h"
#include "platform/MainQueue.h"

namespace corvessa {

namespace {

constexpr std::string_view sessionUsage = "Usage: corvessa-host sessionID [signalHost] [signalPort] ...";

int runPermissionMode(const std::vector<std::string>& arguments) {
    std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    auto command = ZVHostPermissionCommandLine::parse(rest);
    if (!command) {
        writeStandardError(ZVHostPermissionCommandLine::usage);
        return 2;
    }
    ZVHostPermissionCommandLine::live().run(*command);
    return 0;
}

int runMicrophoneBridgeProbe() {
    ZVMicrophoneBridge bridge(listOutputAudioDevices, std::make_shared<ZVCoreAudioMicrophoneSink>());
    ZVMicrophoneBridgeState state = bridge.start();
    std::string line = "ZV_MICROPHONE_BRIDGE ";
    if (state.ready) {
        line += "{\"status\":\"detected\",\"backend\":" + jsonStringLiteral(state.backend) +
                ",\"device\":" + jsonStringLiteral(state.device) + "}";
    } else {
        line += R"({"status":"missing","backend":"unavailable","device":""})";
    }
    writeStandardOutput(line + "\n");
    bridge.stop();
    return state.ready ? 0 : 2;
}

}  // namespace

int hostMain(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() >= 2 && (arguments[1] == "--permissions" || arguments[1] == "--request-permission")) {
        return runPermissionMode(arguments);
    }
    if (arguments.size() >= 2 && arguments[1] == "--probe-microphone-bridge") return runMicrophoneBridgeProbe();

    std::shared_ptr<ZVHostApplication> application;
    try {
        application = ZVHostApplication::create(arguments);
    } catch (const std::exception&) {
        writeStandardError(sessionUsage);
        return 2;
    }
    application->start();
    // The application lives for the rest of the process; shutdown ends it with exit status 0.
    static std::shared_ptr<ZVHostApplication> keptAlive = application;
    platform::parkMainThread();
}

}  // namespace corvessa
