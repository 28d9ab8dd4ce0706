// The sound packets' reorder window: arrivals (sequence at a time in ms) and what it hands on,
// written "seq" for a packet in order and "+n:seq" for one that follows n given-up packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peerlink/ZVAudioReorderWindow.h"

namespace corvessa {
namespace {

struct Arrival {
    uint32_t sequence;
    uint64_t atMs;
};

TEST(AudioReorderWindow, HandsPacketsOnInOrderAndSaysWhatWasLost) {
    struct Case {
        const char* name;
        bool skipsZero;
        std::vector<Arrival> arrivals;
        std::string released;
    };
    // The window waits 20 ms and holds at most 4 packets.
    const Case cases[] = {
        {"in order", false, {{1, 0}, {2, 10}, {3, 20}}, "1 2 3"},
        {"a swapped pair", false, {{1, 0}, {3, 10}, {2, 15}, {4, 20}}, "1 2 3 4"},
        {"two packets overtaken by the third", false, {{1, 0}, {4, 10}, {3, 12}, {2, 25}}, "1 2 3 4"},
        {"a repeat, in order and while held", false, {{1, 0}, {1, 1}, {3, 10}, {3, 11}, {2, 12}, {2, 13}}, "1 2 3"},
        {"older than the first", false, {{5, 0}, {4, 10}, {6, 20}}, "5 6"},
        {"one lost", false, {{1, 0}, {3, 10}, {4, 20}, {5, 30}}, "1 +1:3 4 5"},
        {"late beyond the wait", false, {{1, 0}, {3, 10}, {4, 20}, {5, 30}, {2, 35}, {6, 40}}, "1 +1:3 4 5 6"},
        {"several lost", false, {{1, 0}, {5, 10}, {6, 20}, {7, 30}}, "1 +3:5 6 7"},
        {"two gaps, each waited for", false, {{1, 0}, {3, 10}, {5, 20}, {6, 30}, {7, 40}}, "1 +1:3 +1:5 6 7"},
        {"a burst fills the window", false, {{1, 0}, {3, 1}, {4, 2}, {5, 3}, {6, 4}, {7, 5}}, "1 +1:3 4 5 6 7"},
        {"across the wrap", false, {{0xFFFFFFFF, 0}, {1, 10}, {0, 12}}, "4294967295 0 1"},
        {"lost across the wrap", false, {{0xFFFFFFFE, 0}, {1, 10}, {2, 20}, {3, 30}}, "4294967294 +2:1 2 3"},
        {"across the wrap without zero", true, {{0xFFFFFFFF, 0}, {2, 10}, {1, 12}}, "4294967295 1 2"},
        {"lost across the wrap without zero", true, {{0xFFFFFFFE, 0}, {1, 10}, {2, 20}, {3, 30}}, "4294967294 +1:1 2 3"},
        {"half the numbering ahead reads as older", false, {{1, 0}, {0x80000002u, 10}, {2, 20}}, "1 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVAudioReorderWindow window(20, 4, c.skipsZero);
        std::string released;
        for (const auto& arrival : c.arrivals) {
            ZVBytes payload{uint8_t(arrival.sequence), uint8_t(arrival.atMs)};
            for (const auto& packet : window.take(arrival.sequence, payload, arrival.atMs)) {
                if (!released.empty()) released += ' ';
                if (packet.missingBefore) released += "+" + std::to_string(packet.missingBefore) + ":";
                released += std::to_string(packet.sequence);
                // Each packet keeps its own payload (the first one that arrived).
                ASSERT_EQ(packet.payload.size(), 2u);
                EXPECT_EQ(packet.payload[0], uint8_t(packet.sequence));
            }
        }
        EXPECT_EQ(released, c.released);
    }
}

TEST(AudioReorderWindow, ResetStartsTheNumberingAgain) {
    ZVAudioReorderWindow window(20, 4, false);
    EXPECT_EQ(window.take(100, ZVBytes{1}, 0).size(), 1u);
    EXPECT_TRUE(window.take(102, ZVBytes{2}, 10).empty());
    EXPECT_EQ(window.held(), 1u);
    window.reset();
    EXPECT_EQ(window.held(), 0u);
    // A host that started again numbers from anywhere.
    auto released = window.take(7, ZVBytes{3}, 20);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0], (ZVAudioReorderWindow::Released{7, 0, ZVBytes{3}}));
}

}  // namespace
}  // namespace corvessa
