// Judges one step picture of the file panel's session, for the panel tool that takes the
// picture again until it matches.
//   corvessa-panel-judge STEP PICTURE CONTROLLER_HOME HOST_HOME
// Exits 0 when the picture shows what the step leaves (or the step has no expectations), 1 with
// what it lacks on standard output, 2 when the picture cannot be read.
#include <cstdio>

#include "../FilePanelPictures.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s STEP PICTURE CONTROLLER_HOME HOST_HOME\n", argv[0]);
        return 2;
    }
    auto shot = corvessa::testing::loadPanelPicture(argv[2]);
    if (!shot) {
        std::printf("%s: cannot read the picture\n", argv[2]);
        return 2;
    }
    auto faults = corvessa::testing::panelPictureFaults(argv[1], *shot, {argv[3], argv[4]});
    for (const auto& fault : faults) std::printf("%s: %s\n", argv[1], fault.c_str());
    return faults.empty() ? 0 : 1;
}
