#pragma once
// The file panel's sessions between the real programs, driven by the parent stand-in: the host on
// a 1280x720 private Xvfb, the controller on a 1920x1080 one, each with folders of its own, and
// the panel tool (xdotool on the panel's window) named to the scripts as PANEL_TOOL, and the judge
// of its step pictures as PANEL_JUDGE.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/SessionStandIn.h"
#include "support/XvfbServer.h"

namespace corvessa::testing {

// The stand-in's output; `status` its exit status. Skipped when xdotool, ImageMagick or Xvfb is
// missing. After a failure the folders are kept and named in the output.
inline std::string runPanelSession(const std::string& script, const std::string& extra,
                                   PrivateSessionFolders& folders, int& status, bool& skipped) {
    runCommand("command -v xdotool >/dev/null && command -v import >/dev/null", status);
    auto hostDisplay = XvfbServer::start(1280, 720);
    auto controllerDisplay = XvfbServer::start(1920, 1080);
    if (status != 0 || !hostDisplay || !controllerDisplay) {
        skipped = true;
        return "xdotool, ImageMagick or Xvfb is not available";
    }
    const std::vector<std::string> tool = {"PANEL_TOOL=" CORVESSA_SOURCE_DIR "/tests/tools/sessions/file-panel-tool.sh",
                                           "PANEL_JUDGE=" CORVESSA_PANEL_JUDGE_BIN};
    std::string command = standInCommand(script, extra, folders, hostDisplay->display(),
                                         controllerDisplay->display(), tool);
    // The step pictures stay with the kept folders after a failure.
    return runKeptSession(command, folders, status);
}

// Copies the step pictures the session took into the test's output folder (CORVESSA_SCREENSHOT_DIR,
// else "file-panel-steps" in the working folder), named after the test.
inline void keepStepPictures(const PrivateSessionFolders& folders, const std::string& prefix) {
    const char* chosen = std::getenv("CORVESSA_SCREENSHOT_DIR");
    std::filesystem::path out = chosen ? std::filesystem::path(chosen) : std::filesystem::current_path() / "file-panel-steps";
    std::error_code error;
    std::filesystem::create_directories(out, error);
    for (const auto& item : std::filesystem::directory_iterator(folders.root(), error)) {
        if (item.path().extension() != ".png") continue;
        std::filesystem::copy_file(item.path(), out / (prefix + "-" + item.path().filename().string()),
                                   std::filesystem::copy_options::overwrite_existing, error);
    }
}

// The opening and the end of sessions written as scripts of the stand-in: both sides
// connected, the controller's Outbox and the host's Inbox made, $SHARED/hosthome naming the
// host's home. With alignedPort the host's port is aligned first, as a reconnect to a new path
// needs.
inline std::string panelScriptOpening(bool alignedPort) {
    std::string text = "wait host host-ready 60\n";
    if (alignedPort) text += "send host ZV_MEDIA_ALIGN {host_port}\nwait host media-aligned 5 status=0 port={host_port}\n";
    return text +
           "send host ZV_PEER 127.0.0.1 {client_port} {key} {host_epoch} {peer_identity} {request_id} "
           "{clipboard_session} {features}\n"
           "wait host peer-configured 10 status=0\n"
           "start-client\n"
           "wait client transport-connected 60\n"
           "wait client connected 30\n"
           "wait host guest-allowed 30\n"
           "run host sh -c \"mkdir -p $HOME/Inbox && echo $HOME > $SHARED/hosthome\"\n"
           "run client sh -c \"mkdir -p $HOME/Outbox\"\n";
}

// A sanitized controller that has just moved many files may take a while to end on a loaded
// machine.
inline constexpr const char* kPanelScriptEnd =
    "signal client TERM\n"
    "wait host guest-state 15 state=disconnected\n"
    "exit client 60 0\n"
    "signal host TERM\n"
    "wait host host-stopped 15\n"
    "exit host 60 0\n";

// Runs a script written by the test, kept beside the session's folders (and with them after a
// failure).
inline std::string runPanelScript(const std::string& script, const std::string& extra, PrivateSessionFolders& folders,
                                  int& status, bool& skipped) {
    const auto path = folders.root() / "panel.session";
    std::ofstream(path) << script;
    return runPanelSession(path.string(), extra, folders, status, skipped);
}

}  // namespace corvessa::testing
