#include "support/WindowedSession.h"

#include <gtest/gtest.h>

#include "common/Hex.h"
#include "platform/Crypto.h"
#include "support/FreeUdpPort.h"
#include "support/StreamingTestHost.h"

namespace corvessa::testing {

std::optional<WindowedSession> startWindowedSession(
    const std::string& hostDisplay, const std::string& controllerDisplay, const TestHostLaunch& launch,
    const std::function<void(std::vector<std::string>& controllerArguments)>& adjust) {
    WindowedSession session;
    ChildProcess::Options hostOptions;
    hostOptions.environment["DISPLAY"] = hostDisplay;
    session.host = ChildProcess::spawn(CORVESSA_HOST_BIN, launch.arguments(), hostOptions);
    auto hostPort = awaitHostMediaPort(*session.host);
    if (!hostPort) {
        ADD_FAILURE() << "the host reported no media port\n" << session.host->errorText();
        return std::nullopt;
    }
    uint16_t controllerPort = freeUdpPort();
    ZVBytes key = platform::secureRandomBytes(32);
    session.host->writeLine("ZV_PEER 127.0.0.1 " + std::to_string(controllerPort) + " " + hexStringFromData(key) +
                            " 7 " + std::string(64, 'c') + " req-9 " + std::string(32, 'a') +
                            " features1:req-9:0:60:0");
    if (!session.host->waitForEvent("peer-configured")) {
        ADD_FAILURE() << "the host did not take its peer\n" << session.host->errorText();
        return std::nullopt;
    }

    ChildProcess::Options controllerOptions;
    controllerOptions.environment["DISPLAY"] = controllerDisplay;
    controllerOptions.environment["SDL_RENDER_DRIVER"] = "software";
    controllerOptions.environment["SDL_FRAMEBUFFER_ACCELERATION"] = "0";
    auto arguments = controllerSessionArguments(*hostPort, key);
    arguments[11] = std::to_string(controllerPort);
    if (adjust) adjust(arguments);
    session.controller = ChildProcess::spawn(CORVESSA_CLIENT_BIN, arguments, controllerOptions);
    if (!session.controller->waitForEvent("window-presented", std::chrono::seconds(60))) {
        ADD_FAILURE() << "the controller's window did not show\n"
                      << session.controller->errorText() << session.host->errorText();
        return std::nullopt;
    }
    return session;
}

}  // namespace corvessa::testing
