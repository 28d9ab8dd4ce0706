#include "host/app/ZVHostPermissionCommandLine.h"

#include <chrono>
#include <thread>

#include "common/ArgumentReader.h"
#include "common/EventLine.h"
#include "platform/Clock.h"
#include "platform/HostPrivacy.h"

namespace corvessa {

std::string_view rawValue(ZVHostPermissionAccess access) {
    switch (access) {
        case ZVHostPermissionAccess::granted: return "granted";
        case ZVHostPermissionAccess::denied: return "denied";
        case ZVHostPermissionAccess::unknown: return "unknown";
    }
    return "unknown";
}

ZVHostPermissionProbe ZVHostPermissionProbe::live() {
    return {
        [] { return platform::screenCaptureAvailable(); },
        [] { return platform::inputInjectionAvailable(); },
        [] {
            switch (platform::inputListenAccess()) {
                case platform::InputListenAccess::granted: return ZVHostPermissionAccess::granted;
                case platform::InputListenAccess::denied: return ZVHostPermissionAccess::denied;
                case platform::InputListenAccess::unknown: return ZVHostPermissionAccess::unknown;
            }
            return ZVHostPermissionAccess::unknown;
        },
    };
}

ZVHostPermissionRequest ZVHostPermissionRequest::live() {
    // The X server grants or refuses at connection time and shows no consent dialog: asking
    // does nothing, and the polling that follows reports any change the user makes meanwhile.
    return {[] {}, [] {}, [] {}};
}

std::string permissionFieldsJSON(bool screenCapture, bool accessibility, ZVHostPermissionAccess input) {
    auto boolean = [](bool value) { return value ? "true" : "false"; };
    return std::string("\"screenCapture\":") + boolean(screenCapture) + ",\"accessibility\":" +
           boolean(accessibility) + ",\"inputMonitoring\":" + boolean(input == ZVHostPermissionAccess::granted);
}

std::string permissionsLine(bool screenCapture, bool accessibility, ZVHostPermissionAccess input) {
    return "ZV_PERMISSIONS {" + permissionFieldsJSON(screenCapture, accessibility, input) +
           ",\"inputMonitoringAccess\":\"" + std::string(rawValue(input)) + "\"}";
}

std::optional<ZVHostPermissionCommand> ZVHostPermissionCommandLine::parse(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    if (arguments[0] == "--permissions") {
        if (arguments.size() != 1) return std::nullopt;
        return ZVHostPermissionCommand{};
    }
    if (arguments[0] != "--request-permission" || (arguments.size() != 2 && arguments.size() != 3)) {
        return std::nullopt;
    }
    ZVHostPermissionCommand command;
    if (arguments[1] == "screen") command.request = ZVHostPermissionKind::screen;
    else if (arguments[1] == "accessibility") command.request = ZVHostPermissionKind::accessibility;
    else if (arguments[1] == "input") command.request = ZVHostPermissionKind::input;
    else return std::nullopt;
    command.waitSeconds = 120;
    if (arguments.size() == 3) {
        auto seconds = parseDecimalInteger(arguments[2]);
        if (!seconds || *seconds < 0 || *seconds > 900) return std::nullopt;
        command.waitSeconds = *seconds;
    }
    return command;
}

void ZVHostPermissionCommandLine::run(const ZVHostPermissionCommand& command) const {
    struct Reading {
        bool screen;
        bool accessibility;
        ZVHostPermissionAccess input;
        bool operator==(const Reading&) const = default;
    };
    auto read = [&] { return Reading{probe.screenCapture(), probe.accessibility(), probe.inputMonitoring()}; };
    auto emit = [&](const Reading& r) { output(permissionsLine(r.screen, r.accessibility, r.input)); };
    auto held = [&](const Reading& r) {
        switch (*command.request) {
            case ZVHostPermissionKind::screen: return r.screen;
            case ZVHostPermissionKind::accessibility: return r.accessibility;
            case ZVHostPermissionKind::input: return r.input == ZVHostPermissionAccess::granted;
        }
        return false;
    };

    Reading last = read();
    emit(last);
    if (!command.request || held(last)) return;
    switch (*command.request) {
        case ZVHostPermissionKind::screen: request.screen(); break;
        case ZVHostPermissionKind::accessibility: request.accessibility(); break;
        case ZVHostPermissionKind::input: request.input(); break;
    }
    double start = now();
    while (true) {
        Reading current = read();
        if (!(current == last)) {
            emit(current);
            last = current;
        }
        if (held(current)) return;
        if (*command.request == ZVHostPermissionKind::input && current.input == ZVHostPermissionAccess::denied) return;
        if (start + double(command.waitSeconds) <= now()) return;
        pause(pollInterval);
    }
}

ZVHostPermissionCommandLine ZVHostPermissionCommandLine::live() {
    ZVHostPermissionCommandLine commandLine;
    commandLine.probe = ZVHostPermissionProbe::live();
    commandLine.request = ZVHostPermissionRequest::live();
    commandLine.now = [] { return platform::systemUptimeSeconds(); };
    commandLine.pause = [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    commandLine.output = [](const std::string& line) { writeStandardOutput(line + "\n"); };
    return commandLine;
}

}  // namespace corvessa
