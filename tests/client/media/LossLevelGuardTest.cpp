// The level guard after a lost packet: which blocks it scales, and to what.
#include <gtest/gtest.h>

#include <vector>

#include "client/media/ZVLossLevelGuard.h"

namespace corvessa {
namespace {

TEST(LossLevelGuard, HoldsTheBlocksAfterALossToTheLevelBeforeIt) {
    enum Kind { clean, lost, concealed };
    struct Step {
        Kind kind;
        int16_t peak;      // the block's loudest sample (clean and concealed blocks)
        int16_t expected;  // its loudest sample after the guard
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"no loss: nothing is touched", {{clean, 1000, 1000}, {clean, 9000, 9000}, {clean, 300, 300}}},
        {"a burst right after a loss", {{clean, 1000, 1000}, {clean, 2000, 2000}, {lost, 0, 0}, {clean, 30000, 2000}}},
        {"quieter after a loss stays", {{clean, 2000, 2000}, {lost, 0, 0}, {clean, 1500, 1500}}},
        {"concealment is held too and sets no level",
         {{clean, 2000, 2000}, {lost, 0, 0}, {concealed, 5000, 2000}, {clean, 4000, 2000}}},
        {"eight blocks after the loss the guard lets go",
         {{clean, 2000, 2000}, {lost, 0, 0}, {clean, 2000, 2000}, {clean, 2000, 2000}, {clean, 2000, 2000},
          {clean, 2000, 2000}, {clean, 2000, 2000}, {clean, 2000, 2000}, {clean, 2000, 2000},
          {clean, 4000, 2000}, {clean, 8000, 8000}}},
        {"a second loss starts the count again",
         {{clean, 2000, 2000}, {lost, 0, 0}, {clean, 2000, 2000}, {lost, 0, 0}, {clean, 2000, 2000},
          {clean, 2000, 2000}, {clean, 2000, 2000}, {clean, 2000, 2000}, {clean, 2000, 2000},
          {clean, 2000, 2000}, {clean, 4000, 2000}}},
        {"nothing heard yet: nothing to go by", {{lost, 0, 0}, {clean, 9000, 9000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVLossLevelGuard guard;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            if (step.kind == lost) {
                guard.noteLoss();
                continue;
            }
            // A stereo block whose loudest sample is negative, as the peak counts magnitudes.
            std::vector<int16_t> block(960, int16_t(step.peak / 2));
            block[7] = int16_t(-step.peak);
            bool scaled = guard.apply(block.data(), block.size(), step.kind == concealed);
            EXPECT_EQ(block[7], -step.expected) << "block " << i;
            EXPECT_EQ(scaled, step.peak != step.expected) << "block " << i;
            EXPECT_EQ(block[0], int16_t(step.peak / 2 * step.expected / step.peak)) << "block " << i;
        }
    }
}

}  // namespace
}  // namespace corvessa
