#pragma once
// The host's permission modes: "--permissions" reports what the session allows, and
// "--request-permission KIND [seconds]" asks for one permission and reports every change while
// it waits. The operations are injectable so the mode runs against substitutes in tests.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

enum class ZVHostPermissionAccess { granted, denied, unknown };
std::string_view rawValue(ZVHostPermissionAccess access);

enum class ZVHostPermissionKind { screen, accessibility, input };

struct ZVHostPermissionProbe {
    std::function<bool()> screenCapture;
    std::function<bool()> accessibility;
    std::function<ZVHostPermissionAccess()> inputMonitoring;
    // The probes of this platform's display server.
    static ZVHostPermissionProbe live();
};

struct ZVHostPermissionRequest {
    std::function<void()> screen;
    std::function<void()> accessibility;
    std::function<void()> input;
    static ZVHostPermissionRequest live();
};

struct ZVHostPermissionCommand {
    std::optional<ZVHostPermissionKind> request;  // none: a report
    int64_t waitSeconds = 0;
};

// The three Boolean members shared with the "host-runtime" event, without braces.
std::string permissionFieldsJSON(bool screenCapture, bool accessibility, ZVHostPermissionAccess input);
// "ZV_PERMISSIONS " + {"screenCapture":..,"accessibility":..,"inputMonitoring":..,"inputMonitoringAccess":".."}
std::string permissionsLine(bool screenCapture, bool accessibility, ZVHostPermissionAccess input);

struct ZVHostPermissionCommandLine {
    ZVHostPermissionProbe probe;
    ZVHostPermissionRequest request;
    std::function<double()> now;               // seconds of system uptime
    std::function<void(double seconds)> pause;
    std::function<void(const std::string& line)> output;
    double pollInterval = 0.5;

    static constexpr std::string_view usage =
        "Usage: corvessa-host --permissions | --request-permission <screen|accessibility|input> [seconds]";

    // arguments: without the program name.
    static std::optional<ZVHostPermissionCommand> parse(const std::vector<std::string>& arguments);
    void run(const ZVHostPermissionCommand& command) const;

    static ZVHostPermissionCommandLine live();
};

}  // namespace corvessa
