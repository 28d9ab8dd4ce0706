#pragma once
// The file panel's sessions between the real programs, driven by the parent stand-in: the host on
// a 1280x720 private Xvfb, the controller on a 1920x1080 one, each with folders of its own, and
// the panel tool (xdotool on the panel's window) named to the scripts as PANEL_TOOL, and the judge
// of its step pictures as PANEL_JUDGE.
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

}  // namespace corvessa::testing
