#pragma once
// What each step picture of the file panel's session must show: its rows, its selection, its
// status line, its alert and its language, compared with the font engine's own rendering of the
// texts expected there. The session's panel tool asks the judge program after each picture and
// takes it again until it matches (the panel redraws when the answers it waits for arrive, later
// on a loaded machine); the test judges the pictures kept at the end.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/ScreenCapture.h"

namespace corvessa::testing {

// The folders a step's texts name: the controller's HOME and the host's.
struct PanelHomes {
    std::string controller;
    std::string host;
};

// A step picture as RGB pixels, through ImageMagick.
std::optional<RgbImage> loadPanelPicture(const std::filesystem::path& file);

// What is wrong with the picture of step `step` (empty when it shows what the step leaves; also
// for a step without expectations).
std::vector<std::string> panelPictureFaults(const std::string& step, const RgbImage& shot, const PanelHomes& homes);

// The steps that have expectations, in the session's order.
const std::vector<std::string>& judgedPanelSteps();

}  // namespace corvessa::testing
