// The clipboard file bookkeeping and the clipboardFiles payload, without a bridge: admission and
// claim of the peer's announcements, the own offers and their cancellations on a fake clock,
// and the payload's bytes, good and bad.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/LittleEndian.h"
#include "files/transfer/ZVMacClipboardFileState.h"
#include "files/transfer/ZVMacClipboardFilesPayload.h"

using namespace corvessa;

namespace {

ZVBytes bytesOf(uint8_t value, size_t count = 16) { return ZVBytes(count, value); }
ZVBytes text(const std::string& s) { return ZVBytes(s.begin(), s.end()); }


}  // namespace

TEST(ClipboardFilesAdmission, RepeatsStaleAndForgedAnnouncements) {
    ZVMacClipboardFileState state;
    state.beginSession(std::string(32, 'a'));
    const ZVBytes origin = bytesOf(7);
    auto first = state.admitAnnouncement(origin, 5, text("message-5"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->session, 1u);
    EXPECT_EQ(first->barrier, 1u);

    struct Case {
        const char* what;
        ZVBytes origin;
        uint64_t generation;
        std::string identity;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"the same message again", origin, 5, "message-5", true},
        {"the same generation with other bytes", origin, 5, "forged", false},
        {"an older generation", origin, 4, "message-4", false},
        {"generation 0", bytesOf(8), 0, "zero", false},
        {"a short origin", bytesOf(8, 15), 3, "short", false},
    };
    for (const auto& c : cases) {
        auto admission = state.admitAnnouncement(c.origin, c.generation, text(c.identity));
        EXPECT_EQ(admission.has_value(), c.admitted) << c.what;
        if (admission && c.admitted) {
            EXPECT_EQ(*admission, *first) << c.what;
        }
    }

    // Admitted twice, claimed once.
    auto claimed = state.claimAnnouncement(origin, 5, *first);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->revision, state.revision());
    EXPECT_FALSE(state.claimAnnouncement(origin, 5, *first));
    EXPECT_TRUE(state.announcement(origin)->consumed);

    // A newer generation replaces the stored announcement; one from 128 origins on is refused.
    EXPECT_TRUE(state.admitAnnouncement(origin, 6, text("message-6")));
    for (int i = 1; i < 128; ++i) {
        ZVBytes other(16, 0);
        storeLE32(other.data(), uint32_t(1000 + i));
        EXPECT_TRUE(state.admitAnnouncement(other, 1, text("o"))) << i;
    }
    EXPECT_FALSE(state.admitAnnouncement(bytesOf(0xEE), 1, text("one too many")));
}

TEST(ClipboardFilesAdmission, ClaimNeedsTheSameSessionAndBarrier) {
    ZVMacClipboardFileState state;
    state.beginSession(std::string(32, 'a'));
    const ZVBytes origin = bytesOf(1);

    // Local text after admission: the barrier moved, the claim is refused and the generation
    // stays used up.
    auto beforeText = state.admitAnnouncement(origin, 1, text("g1"));
    ASSERT_TRUE(beforeText);
    state.supersedeByText();
    uint64_t revision = state.revision();
    EXPECT_FALSE(state.claimAnnouncement(origin, 1, *beforeText));
    EXPECT_EQ(state.revision(), revision);
    EXPECT_FALSE(state.claimAnnouncement(origin, 1, ZVMacClipboardFileState::Admission{1, state.contentBarrier(), {}}));

    // A session change voids earlier admissions.
    auto beforeSession = state.admitAnnouncement(origin, 2, text("g2"));
    ASSERT_TRUE(beforeSession);
    state.beginSession(std::string(32, 'b'));
    EXPECT_FALSE(state.claimAnnouncement(origin, 2, *beforeSession));

    // Two sets: the second claim makes the first publication stale.
    auto a = state.admitAnnouncement(origin, 3, text("g3"));
    auto firstSet = state.claimAnnouncement(origin, 3, *a);
    auto b = state.admitAnnouncement(origin, 4, text("g4"));
    auto secondSet = state.claimAnnouncement(origin, 4, *b);
    ASSERT_TRUE(firstSet);
    ASSERT_TRUE(secondSet);
    int writes = 0;
    auto write = [&]() -> std::optional<int64_t> { return ++writes + 100; };
    EXPECT_FALSE(state.deliverPublication(*firstSet, write));
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(state.deliverPublication(*secondSet, write), 101);
    // A written set moves the revision on: delivering it again writes nothing.
    EXPECT_FALSE(state.deliverPublication(*secondSet, write));
    EXPECT_EQ(writes, 1);

    // A publication of another state is never current here.
    ZVMacClipboardFileState other;
    EXPECT_FALSE(other.deliverPublication(ZVMacClipboardFileState::Publication{&state, state.revision()}, write));
}

TEST(ClipboardFilesOffers, BeginFinishAndTheLimitOfThirtyTwo) {
    ZVMacClipboardFileState state;
    state.beginSession(std::string(32, 'a'));
    EXPECT_FALSE(state.beginOutgoing(bytesOf(1, 15), "peer"));
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(state.beginOutgoing(bytesOf(uint8_t(i + 1)), "peer")) << i;
    EXPECT_EQ(state.cancellations().size(), 31u);
    EXPECT_FALSE(state.hasRoomForOffer());
    EXPECT_FALSE(state.beginOutgoing(bytesOf(99), "peer"));
    // A superseded offer ending frees its slot; the current one stays current.
    state.finishOutgoing(bytesOf(1));
    EXPECT_EQ(state.cancellations().size(), 30u);
    EXPECT_EQ(state.outgoing()->id, bytesOf(32));
    state.finishOutgoing(bytesOf(32));
    EXPECT_FALSE(state.outgoing());
    // Each new offer moves barrier and revision: an earlier admission can no longer be claimed.
    uint64_t barrier = state.contentBarrier();
    EXPECT_TRUE(state.beginOutgoing(bytesOf(100), "peer"));
    EXPECT_EQ(state.contentBarrier(), barrier + 1);
}

TEST(ClipboardFilesOffers, CancellingAnOfferMadeToAnEarlierPeerOnAFakeClock) {
    ZVMacClipboardFileState state;
    const ZVBytes id = bytesOf(5);
    state.beginOutgoing(id, "earlier peer");
    state.supersedeByText();
    EXPECT_EQ(state.cancellationPeer(id), "earlier peer");
    EXPECT_FALSE(state.cancellationPeer(bytesOf(6)));

    const uint64_t second = 1'000'000'000;
    struct Step {
        uint64_t now;
        bool attempt;            // deferJournalAttempt allows one
        std::optional<bool> missing;  // what the journal found, when attempted
        bool forgotten;
    };
    // One journal attempt a second at most; forgotten 30 s after the journal first had nothing.
    const std::vector<Step> steps = {
        {10 * second, true, true, false},
        {10 * second + 1, false, std::nullopt, false},
        {11 * second, true, false, false},  // a failure clears the missing mark
        {12 * second, true, true, false},   // missing again from 12 s
        {41 * second, true, true, false},
        {42 * second - 1, false, std::nullopt, false},
        {42 * second, true, true, true},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(state.deferJournalAttempt(id, step.now), step.attempt) << step.now;
        if (step.missing) {
            EXPECT_EQ(state.noteJournalMissing(id, *step.missing, step.now), step.forgotten) << step.now;
        }
    }
    EXPECT_TRUE(state.cancellations().empty());

    // A retry record lives only while its cancellation does, and goes with it.
    state.beginOutgoing(bytesOf(8), "peer");
    state.setCancellationRetry(bytesOf(8), "peer", text("wire"));
    EXPECT_FALSE(state.cancellationRetry(bytesOf(8)));
    state.supersedeByText();
    state.setCancellationRetry(bytesOf(8), "peer", text("wire"));
    ASSERT_TRUE(state.cancellationRetry(bytesOf(8)));
    EXPECT_EQ(state.cancellationRetry(bytesOf(8))->wire, text("wire"));
    state.dropCancellation(bytesOf(8));
    EXPECT_FALSE(state.cancellationRetry(bytesOf(8)));
    EXPECT_TRUE(state.cancellations().empty());

    // The clock's end: the next attempt waits until the largest time.
    state.beginOutgoing(bytesOf(9), "peer");
    state.supersedeByText();
    EXPECT_TRUE(state.deferJournalAttempt(bytesOf(9), UINT64_MAX - 5));
    EXPECT_FALSE(state.deferJournalAttempt(bytesOf(9), UINT64_MAX - 1));
    EXPECT_TRUE(state.deferJournalAttempt(bytesOf(9), UINT64_MAX));
}

TEST(ClipboardFilesPayload, EncodesByteExact) {
    ZVMacClipboardFilesAnnouncement announcement;
    announcement.origin = ZVBytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    announcement.generation = 0x0102030405060708;
    announcement.entryDigest = bytesOf(0xD1, 32);
    announcement.transferID = bytesOf(0x7A);
    announcement.destination = clipboardFilesDestination(announcement.origin, 42);
    EXPECT_EQ(announcement.destination, ".ZelvaneClipboard/00112233445566778899aabbccddeeff-42-0");
    announcement.names = {"a.txt", "Ordner"};

    ZVBytes expected = announcement.origin;
    for (uint8_t b : {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}) expected.push_back(b);
    expected.insert(expected.end(), 32, 0xD1);
    expected.insert(expected.end(), 16, 0x7A);
    for (uint8_t b : {55, 0, 2, 0, 15, 0, 0, 0}) expected.push_back(b);  // D = 55, N = 2, L = 7 + 8
    ZVBytes destination = text(".ZelvaneClipboard/00112233445566778899aabbccddeeff-42-0");
    expected.insert(expected.end(), destination.begin(), destination.end());
    ZVBytes namesArea{5, 0, 'a', '.', 't', 'x', 't', 6, 0, 'O', 'r', 'd', 'n', 'e', 'r'};
    expected.insert(expected.end(), namesArea.begin(), namesArea.end());

    auto payload = encodeClipboardFilesPayload(announcement);
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, expected);
    auto decoded = decodeClipboardFilesPayload(*payload, announcement.transferID);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, announcement);

    // One file message holds at most 262,108 payload bytes: a payload of 262,109 is not made.
    ZVMacClipboardFilesAnnouncement big = announcement;
    big.destination = ".ZelvaneClipboard/x";  // 80 + 19 = 99 bytes before the names
    big.names.assign(1, std::string(65535, 'n'));
    for (int i = 0; i < 3; ++i) big.names.push_back(std::string(65535, 'm'));
    // 99 + 4 x 65537 = 262,247: too long; trimmed to exactly 262,108 it fits.
    EXPECT_FALSE(encodeClipboardFilesPayload(big));
    big.names.back().resize(65535 - 139);
    auto exact = encodeClipboardFilesPayload(big);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 262108u);
    big.names.back().push_back('m');
    EXPECT_FALSE(encodeClipboardFilesPayload(big));
}

TEST(ClipboardFilesPayload, MalformedPayloadsAreRefused) {
    ZVMacClipboardFilesAnnouncement good;
    good.origin = bytesOf(1);
    good.generation = 3;
    good.entryDigest = bytesOf(2, 32);
    good.transferID = bytesOf(3);
    good.destination = ".ZelvaneClipboard/dest";
    good.names = {"one", "two"};
    const ZVBytes base = *encodeClipboardFilesPayload(good);
    const size_t names = 80 + good.destination.size();

    auto with = [&](auto change) {
        ZVBytes payload = base;
        change(payload);
        return payload;
    };
    struct Case {
        const char* what;
        ZVBytes payload;
        ZVBytes header;
    };
    const std::vector<Case> cases = {
        {"shorter than 80 bytes", ZVBytes(base.begin(), base.begin() + 79), good.transferID},
        {"a transfer ID unlike the header's", base, bytesOf(4)},
        {"generation 0", with([](ZVBytes& p) { storeLE64(p.data() + 16, 0); }), good.transferID},
        {"no names", with([&](ZVBytes& p) {
             p.resize(names);
             storeLE16(p.data() + 74, 0);
             storeLE32(p.data() + 76, 0);
         }),
         good.transferID},
        {"a byte after the names", with([](ZVBytes& p) {
             p.push_back('x');
             storeLE32(p.data() + 76, loadLE32(p.data() + 76) + 1);
         }),
         good.transferID},
        {"a zero-length name", with([&](ZVBytes& p) {
             p.resize(names);
             ZVBytes tail{0, 0, 3, 0, 't', 'w', 'o'};
             p.insert(p.end(), tail.begin(), tail.end());
             storeLE32(p.data() + 76, 7);
         }),
         good.transferID},
        {"a name holding a slash", with([&](ZVBytes& p) { p[names + 3] = '/'; }), good.transferID},
        {"a name \"..\"", with([&](ZVBytes& p) {
             p.resize(names);
             ZVBytes tail{2, 0, '.', '.', 3, 0, 't', 'w', 'o'};
             p.insert(p.end(), tail.begin(), tail.end());
             storeLE32(p.data() + 76, 9);
         }),
         good.transferID},
        {"a name that is not UTF-8", with([&](ZVBytes& p) { p[names + 2] = 0xFF; }), good.transferID},
        {"an absolute destination", with([](ZVBytes& p) { p[80] = '/'; }), good.transferID},
        {"a destination going up", with([](ZVBytes& p) {
             const char up[] = "../";
             std::copy(up, up + 3, p.begin() + 80);
         }),
         good.transferID},
        {"a count beyond the names", with([](ZVBytes& p) { storeLE16(p.data() + 74, 3); }), good.transferID},
        {"a count above 4096", with([](ZVBytes& p) { storeLE16(p.data() + 74, 4097); }), good.transferID},
    };
    EXPECT_TRUE(decodeClipboardFilesPayload(base, good.transferID));
    for (const auto& c : cases) EXPECT_FALSE(decodeClipboardFilesPayload(c.payload, c.header)) << c.what;

    // The sender never announces an empty name, "/" or a path.
    for (const char* name : {"", "/", "a/b", "..", "."}) EXPECT_FALSE(isAnnounceableClipboardName(name)) << name;
    EXPECT_TRUE(isAnnounceableClipboardName("report 2026.pdf"));
}
