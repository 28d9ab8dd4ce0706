// One untrusted parent line (or launch token) through every controller command parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/app/ZVClientLaunchArguments.h"
#include "client/app/ZVParentCommandReader.h"
#include "client/app/ZVParentCommands.h"
#include "client/app/ZVReconnectCommand.h"
#include "peerlink/ZVLocalIPv6Discovery.h"

using namespace corvessa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string raw(reinterpret_cast<const char*>(data), size);
    auto decoded = ZVParentCommandReader::decodeLine(raw);
    if (!decoded) return 0;
    const std::string& line = *decoded;
    (void)parseProbeCommand(line);
    (void)parseClientObservedIP(line);
    (void)parseClientPunchPlan(line);
    if (auto punch = parseClientPunch(line)) {
        if (punch->targets.empty() || punch->targets.size() > 8) __builtin_trap();
    }
    (void)parseClientPunchPause(line);
    (void)parseSettingsCommand(line);
    (void)parseRemoteMetricsCommand(line);
    (void)parseConnectingCommand(line);
    (void)parseLanguageCommand(line);
    (void)makeHotkeyProfile(parseHotkeysCommand(line));
    if (auto reconnect = parseReconnectCommand(line)) {
        if (reconnect->sessionKey.size() != 32) __builtin_trap();
    }
    (void)parseNativePathArguments(line);
    std::vector<std::string> arguments(33, line);
    (void)ZVClientLaunchConfiguration::parse(arguments);
    return 0;
}
