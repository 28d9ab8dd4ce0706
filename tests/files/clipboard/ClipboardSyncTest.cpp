// The clipboard sync core with an injected clock and hand-made snapshots: sessions and their
// bounds, activation and the 120 s resume window, what a local change must be to be sent, and
// how peer content is kept from being echoed.
#include <gtest/gtest.h>

#include <string>

#include "files/clipboard/ZVMacClipboardSync.h"
#include "files/transfer/ZVMacClipboardFileState.h"

using namespace corvessa;

namespace {

using Status = ZVMacPasteboardReadStatus;

ZVMacPasteboardSnapshot textAt(int64_t count, std::string text) { return {count, {}, std::move(text), Status::ready}; }
ZVMacPasteboardSnapshot filesAt(int64_t count, std::vector<std::string> paths, std::optional<std::string> text = {}) {
    return {count, std::move(paths), std::move(text), Status::ready};
}
ZVMacPasteboardSnapshot statusAt(int64_t count, Status status) { return {count, {}, std::nullopt, status}; }

std::string sessionNumbered(int n) {
    char text[33];
    snprintf(text, sizeof(text), "%032x", n);
    return text;
}

struct Fixture {
    double now = 1'000'000;
    ZVMacClipboardSync sync{[this] { return now; }, [](const std::vector<std::string>& paths) -> std::optional<ZVBytes> {
                                // Files fingerprint by their names here: no disk needed.
                                if (paths.empty() || paths.size() > 128) return std::nullopt;
                                std::string all;
                                for (const auto& p : paths) all += p + "\n";
                                if (all.find("link") != std::string::npos) return std::nullopt;
                                return ZVBytes(all.begin(), all.end());
                            }};

    ZVMacClipboardSync::Ticket ticket() {
        std::lock_guard<std::mutex> guard(sync.lock());
        return *sync.ticketLocked();
    }
    bool active() {
        std::lock_guard<std::mutex> guard(sync.lock());
        return sync.activeLocked();
    }
    // Configures and activates with the pasteboard at this snapshot.
    ZVMacClipboardSync::Ticket start(const ZVMacPasteboardSnapshot& snapshot,
                                     std::optional<std::string> session = std::nullopt) {
        auto generation = sync.configure(std::string("client"), session);
        EXPECT_TRUE(generation);
        sync.activate(*generation, snapshot);
        return ticket();
    }
    // Whether the poll would send this snapshot (and sends it when it would).
    bool sends(const ZVMacPasteboardSnapshot& snapshot) {
        auto t = ticket();
        auto candidate = sync.takeLocalChange(snapshot, t);
        return candidate && sync.commit(*candidate, [] { return true; });
    }
    bool writes(const std::string& text, int64_t newCount, const ZVMacPasteboardSnapshot& before) {
        return sync.writeRemote(ZVMacClipboardKind::text, fingerprintClipboardText(text), ticket(), before,
                                [newCount] { return std::optional<int64_t>(newCount); });
    }
};

}  // namespace

TEST(ClipboardSync, ConfigureRefusesBadOrClosedSessionsAndLeavesTheStateAlone) {
    Fixture f;
    const std::string named = sessionNumbered(7);
    auto first = f.sync.configure(std::string("r1"), named);
    ASSERT_EQ(first, 1u);
    f.sync.activate(1, textAt(1, "x"));
    for (const std::string bad : {"00112233445566778899AABBCCDDEEFF", "0011223344556677889900aabbccdde",
                                  "0011223344556677889900aabbccddeef", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(f.sync.canConfigure(std::nullopt, bad));
        EXPECT_FALSE(f.sync.configure(std::string("r2"), bad));
        EXPECT_EQ(f.ticket().session, named);
        EXPECT_EQ(f.ticket().generation, 1u);
        EXPECT_TRUE(f.active());
    }
}

TEST(ClipboardSync, AKeyRemembersOnlySessionsMadeForItBoundedToTheLast64Keys) {
    Fixture f;
    // A session the parent named is not remembered for the key.
    ASSERT_TRUE(f.sync.configure(std::string("r1"), sessionNumbered(1)));
    ASSERT_TRUE(f.sync.configure(std::string("r1"), std::nullopt));
    std::string made = f.ticket().session;
    EXPECT_NE(made, sessionNumbered(1));
    EXPECT_TRUE(ZVMacClipboardSync::isSessionIdentifier(made));

    // "client" twice: the same session, generations apart, inactive after the second.
    Fixture g;
    EXPECT_EQ(g.sync.configure(std::string("client"), std::nullopt), 1u);
    std::string session = g.ticket().session;
    g.sync.activate(1, textAt(1, "x"));
    EXPECT_EQ(g.sync.configure(std::string("client"), std::nullopt), 2u);
    EXPECT_EQ(g.ticket().session, session);
    EXPECT_FALSE(g.active());

    // The 65th key pushes out the first: configuring it again makes a new session.
    Fixture h;
    ASSERT_TRUE(h.sync.configure(std::string("key0"), std::nullopt));
    std::string key0 = h.ticket().session;
    for (int i = 1; i <= 64; ++i) ASSERT_TRUE(h.sync.configure("key" + std::to_string(i), std::nullopt));
    ASSERT_TRUE(h.sync.configure(std::string("key0"), std::nullopt));
    EXPECT_NE(h.ticket().session, key0);
    ASSERT_TRUE(h.sync.configure(std::string("key64"), std::nullopt));
    std::string key64 = h.ticket().session;
    ASSERT_TRUE(h.sync.configure(std::string("key64"), std::nullopt));
    EXPECT_EQ(h.ticket().session, key64);
}

TEST(ClipboardSync, AClosedSessionStaysClosedUntil64LaterClosesForgetIt) {
    Fixture f;
    auto t = f.start(textAt(1, "x"));
    std::string s = t.session;
    f.sync.closeSession(s);
    EXPECT_FALSE(f.active());
    f.sync.activate(t.generation, textAt(1, "x"));
    EXPECT_FALSE(f.active());
    EXPECT_FALSE(f.sync.configure(std::nullopt, s));
    EXPECT_FALSE(f.sync.configure(std::string("client"), std::nullopt));
    EXPECT_FALSE(f.sync.canConfigure(std::string("client"), std::nullopt));
    EXPECT_TRUE(f.sync.canConfigure(std::string("other"), std::nullopt));
    f.sync.closeSession("NOT-A-SESSION");

    for (int i = 1; i <= 63; ++i) f.sync.closeSession(sessionNumbered(i));
    EXPECT_FALSE(f.sync.canConfigure(std::nullopt, s));
    f.sync.closeSession(sessionNumbered(64));
    // The 65th close forgets the first: it can be configured again, with an empty history.
    EXPECT_TRUE(f.sync.canConfigure(std::nullopt, s));
    auto again = f.sync.configure(std::nullopt, s);
    ASSERT_TRUE(again);
    EXPECT_FALSE(f.sync.history(s));
}

TEST(ClipboardSync, ActivationKeepsAHistoryFor120SecondsOfInactivity) {
    struct Case {
        const char* name;
        bool deactivate;
        double pause;
        bool keeps;
    };
    for (const Case& c : {Case{"active again", false, 500, true}, Case{"within 120 s", true, 120, true},
                          Case{"past 120 s", true, 120.5, false}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto t = f.start(textAt(1, "start"));
        ASSERT_TRUE(f.sends(textAt(2, "sent")));
        if (c.deactivate) f.sync.deactivate(t.generation);
        f.now += c.pause;
        f.sync.activate(t.generation, textAt(3, "while away"));
        auto history = f.sync.history(t.session);
        ASSERT_TRUE(history);
        EXPECT_EQ(history->revision, c.keeps ? 1u : 0u);
        EXPECT_EQ(history->touched, f.now);
        // Copied while away: sent when the history was kept, the start content otherwise.
        EXPECT_EQ(f.sends(textAt(3, "while away")), c.keeps);
    }
}

TEST(ClipboardSync, WhatIsOnThePasteboardAtTheStartIsNeverSent) {
    Fixture f;
    f.start(filesAt(5, {"/a", "/b"}, std::string("names")));
    EXPECT_FALSE(f.sends(filesAt(5, {"/a", "/b"}, std::string("names"))));
    // The same files under a later count (copied again) are not new either.
    EXPECT_FALSE(f.sends(filesAt(6, {"/a", "/b"})));
    EXPECT_TRUE(f.sends(textAt(7, "new")));

    // An excluded start is consumed and stays pending; the next distinct copy goes.
    Fixture g;
    auto t = g.start(statusAt(4, Status::excluded));
    auto history = g.sync.history(t.session);
    ASSERT_TRUE(history);
    EXPECT_EQ(history->consumed, 4);
    EXPECT_TRUE(history->pending);
    EXPECT_TRUE(g.sends(textAt(5, "next")));

    // A start read while the pasteboard changed consumes nothing: its content is judged later.
    Fixture h;
    auto u = h.start(statusAt(4, Status::changed));
    EXPECT_FALSE(h.sync.history(u.session)->consumed);
    EXPECT_FALSE(h.sends(textAt(4, "was there")));
}

TEST(ClipboardSync, LocalChangesThatAreNotSent) {
    struct Case {
        const char* name;
        ZVMacPasteboardSnapshot snapshot;
    };
    std::string longest(1048575, 'a');
    for (const Case& c : {Case{"an image (neither text nor files)", statusAt(2, Status::ready)},
                          Case{"text of 1,048,576 bytes", textAt(2, std::string(1048576, 'a'))},
                          Case{"text with U+0000", textAt(2, std::string("a\0b", 3))},
                          Case{"129 files", filesAt(2, std::vector<std::string>(129, "/f"))},
                          Case{"a symbolic link among the files", filesAt(2, {"/f", "/link"})},
                          Case{"excluded", statusAt(2, Status::excluded)}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto t = f.start(textAt(1, "start"));
        EXPECT_FALSE(f.sends(c.snapshot));
        // Dealt with: the poll will not read this change count again.
        EXPECT_EQ(f.sync.consumedChangeCount(t), 2);
    }
    Fixture f;
    f.start(textAt(1, "start"));
    EXPECT_TRUE(f.sends(textAt(2, longest)));
    // Files with a text are files.
    auto candidate = f.sync.takeLocalChange(filesAt(3, {"/f"}, std::string("f")), f.ticket());
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->kind, ZVMacClipboardKind::files);
}

TEST(ClipboardSync, PeerContentIsNeverSentBackAndStaleCandidatesAreRefused) {
    Fixture f;
    auto t = f.start(textAt(1, "start"));
    // Written from the peer with LF; copied again here with CR LF: nothing goes back.
    ASSERT_TRUE(f.writes("a\nb", 2, textAt(1, "start")));
    EXPECT_EQ(f.sync.consumedChangeCount(t), 2);
    EXPECT_FALSE(f.sends(textAt(3, "a\r\nb")));
    EXPECT_TRUE(f.sends(textAt(4, "c")));

    // A candidate taken before a write, even a failed one, is refused.
    for (bool writeSucceeds : {true, false}) {
        SCOPED_TRACE(writeSucceeds);
        auto candidate = f.sync.takeLocalChange(textAt(10 + writeSucceeds, "local"), t);
        ASSERT_TRUE(candidate);
        EXPECT_EQ(f.sync.writeRemote(ZVMacClipboardKind::text, fingerprintClipboardText("peer"), t, textAt(4, "c"),
                                     [&]() -> std::optional<int64_t> {
                                         if (writeSucceeds) return 20;
                                         return std::nullopt;
                                     }),
                  writeSucceeds);
        bool called = false;
        EXPECT_FALSE(f.sync.commit(*candidate, [&] { return called = true; }));
        EXPECT_FALSE(called);
    }
    // A failed send leaves the change to be taken again.
    auto candidate = f.sync.takeLocalChange(textAt(30, "retry"), t);
    ASSERT_TRUE(candidate);
    EXPECT_FALSE(f.sync.commit(*candidate, [] { return false; }));
    EXPECT_TRUE(f.sends(textAt(30, "retry")));
}

TEST(ClipboardSync, StaleTicketsAndGenerationsChangeNothing) {
    Fixture f;
    auto old = f.start(textAt(1, "start"));
    auto current = f.start(textAt(1, "start"));
    ASSERT_NE(old.generation, current.generation);
    EXPECT_FALSE(f.sync.takeLocalChange(textAt(2, "x"), old));
    EXPECT_FALSE(f.sync.consumedChangeCount(old));
    EXPECT_FALSE(f.sync.writeRemote(ZVMacClipboardKind::text, std::nullopt, old, textAt(1, "start"),
                                    [] { return std::optional<int64_t>(9); }));
    f.sync.deactivate(old.generation);
    EXPECT_TRUE(f.active());
    f.sync.deactivate(current.generation);
    EXPECT_FALSE(f.active());
    EXPECT_FALSE(f.sync.takeLocalChange(textAt(2, "x"), current));
}

TEST(ClipboardSync, At64HistoriesTheLeastRecentlyTouchedOtherOneGoes) {
    Fixture f;
    for (int i = 1; i <= 65; ++i) {
        f.now += 1;
        auto generation = f.sync.configure(std::nullopt, sessionNumbered(i));
        ASSERT_TRUE(generation);
        f.sync.activate(*generation, textAt(1, "x"));
    }
    EXPECT_FALSE(f.sync.history(sessionNumbered(1)));
    EXPECT_TRUE(f.sync.history(sessionNumbered(2)));
    EXPECT_TRUE(f.sync.history(sessionNumbered(65)));
}

TEST(ClipboardFileState, ATextOrANewSessionRetiresTheOwnOfferAndVoidsAdmissions) {
    ZVMacClipboardFileState state;
    EXPECT_TRUE(state.beginSession(sessionNumbered(1)));
    EXPECT_FALSE(state.beginSession(sessionNumbered(1)));  // the same session changes nothing
    EXPECT_EQ(state.sessionGeneration(), 1u);
    EXPECT_EQ(state.revision(), 1u);
    uint64_t barrier = state.contentBarrier();

    // An own offer is current and raises the barrier; the next one retires it.
    ASSERT_TRUE(state.beginOutgoing(ZVBytes(16, 1), "peer"));
    EXPECT_EQ(state.outgoing()->id, ZVBytes(16, 1));
    EXPECT_EQ(state.contentBarrier(), barrier + 1);
    EXPECT_EQ(state.revision(), 2u);
    EXPECT_FALSE(state.beginOutgoing(ZVBytes(15, 1), "peer"));  // not an offer ID
    ASSERT_TRUE(state.beginOutgoing(ZVBytes(16, 2), "peer"));
    ASSERT_EQ(state.cancellations().size(), 1u);
    EXPECT_EQ(state.cancellations()[0].id, ZVBytes(16, 1));

    state.supersedeByText();
    EXPECT_FALSE(state.outgoing());
    ASSERT_EQ(state.cancellations().size(), 2u);
    EXPECT_EQ(state.cancellations()[1].id, ZVBytes(16, 2));
    EXPECT_EQ(state.contentBarrier(), barrier + 3);
    EXPECT_EQ(state.revision(), 4u);
    EXPECT_EQ(state.sessionGeneration(), 1u);

    ASSERT_TRUE(state.beginOutgoing(ZVBytes(16, 3), "peer"));
    EXPECT_TRUE(state.beginSession(sessionNumbered(2)));
    EXPECT_FALSE(state.outgoing());
    ASSERT_EQ(state.cancellations().size(), 3u);
    EXPECT_EQ(state.cancellations()[2].id, ZVBytes(16, 3));
    EXPECT_EQ(state.sessionGeneration(), 2u);
    EXPECT_EQ(state.contentBarrier(), barrier + 5);
    EXPECT_EQ(state.revision(), 6u);
}

TEST(ClipboardFileState, OwnOffersStopAtTheLimitUntilOneEnds) {
    ZVMacClipboardFileState state;
    ASSERT_TRUE(state.beginSession(sessionNumbered(1)));
    // The current offer and the retired ones waiting for their cancellation count together.
    for (uint8_t i = 0; i < ZVMacClipboardFileState::kMaximumOffers; ++i)
        ASSERT_TRUE(state.beginOutgoing(ZVBytes(16, i), "peer")) << int(i);
    EXPECT_FALSE(state.hasRoomForOffer());
    EXPECT_FALSE(state.beginOutgoing(ZVBytes(16, 200), "peer"));
    EXPECT_EQ(state.outgoing()->id, ZVBytes(16, uint8_t(ZVMacClipboardFileState::kMaximumOffers - 1)));
    state.finishOutgoing(ZVBytes(16, 0));
    EXPECT_TRUE(state.beginOutgoing(ZVBytes(16, 200), "peer"));
}
