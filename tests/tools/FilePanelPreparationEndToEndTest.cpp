// The file panel's copies that hold what cannot be sent, their progress lines, and the session
// that goes on while a copy is prepared, between the real host and controller programs driven by
// the parent stand-in; each step's picture is judged as FilePanelPictures says.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "FilePanelPictures.h"
#include "FilePanelSessions.h"

namespace {

using corvessa::testing::keepStepPictures;
using corvessa::testing::loadPanelPicture;
using corvessa::testing::panelPictureFaults;
using corvessa::testing::PrivateSessionFolders;
using corvessa::testing::runPanelSession;

struct PanelSteps {
    const char* name;
    const char* script;
    std::vector<std::string> pictures;
};

void PrintTo(const PanelSteps& steps, std::ostream* out) { *out << steps.name; }

class FilePanelSteps : public ::testing::TestWithParam<PanelSteps> {};

// Granted 0x3F. Each session checks its files itself; the test judges the pictures it kept.
TEST_P(FilePanelSteps, ShowWhatTheStepsLeave) {
    int status = 0;
    bool skipped = false;
    PrivateSessionFolders folders("panel");
    std::string output = runPanelSession(GetParam().script, " --feature-flags 63", folders, status, skipped);
    if (skipped) GTEST_SKIP() << output;
    keepStepPictures(folders, GetParam().name);
    EXPECT_EQ(status, 0) << output;
    if (status != 0) return;
    for (const auto& step : GetParam().pictures) {
        SCOPED_TRACE(step);
        auto shot = loadPanelPicture(folders.root() / (step + ".png"));
        ASSERT_TRUE(shot);
        for (const auto& fault : panelPictureFaults(step, *shot, {})) ADD_FAILURE() << fault;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, FilePanelSteps,
    ::testing::Values(PanelSteps{"LeftOutItemsAndProgressLines", "file-panel-left-out.session",
                                 {"sent-left-out", "verifying", "sent-three", "fetched-left-out", "fetched-empty"}},
                      PanelSteps{"InputWhileACopyIsPrepared", "file-panel-preparing.session", {"preparing"}}),
    [](const ::testing::TestParamInfo<PanelSteps>& info) { return info.param.name; });

}  // namespace
