#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "peerlink/ZVCandidateBudget.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVMediaPathQuality.h"
#include "peerlink/ZVNativePathProof.h"

using namespace corvessa;

namespace {

constexpr uint64_t kMs = 1'000'000;

TEST(CandidateSendBudget, BatchesAreSizedSpacedAndWindowed) {
    struct Step {
        int count;
        uint64_t atMs;
        bool accepted;
    };
    // One budget, steps in order; the window starts at the first reservation (t = 1000 ms).
    const Step steps[] = {
        {9, 1000, false},  // more than 8 in one batch
        {0, 1000, false},
        {8, 1000, true},
        {1, 1099, false},  // 99 ms after the last batch
        {1, 1100, true},
        {8, 1200, true},
        {1, 999, false},  // before the window
    };
    ZVCandidateSendBudget budget;
    for (const auto& step : steps) {
        EXPECT_EQ(budget.reserveBatch(step.count, step.atMs * kMs), step.accepted) << step.count << " at " << step.atMs;
    }
    EXPECT_EQ(budget.spent, 17);
    EXPECT_EQ(budget.startedAt, 1000 * kMs);

    ZVCandidateSendBudget windowed;
    windowed.startedAt = 0;
    EXPECT_TRUE(windowed.reserveBatch(1, 2'399'999'999));
    windowed.lastBatch.reset();
    EXPECT_FALSE(windowed.reserveBatch(1, 2'400'000'000));
}

TEST(CandidateSendBudget, TotalsAndRepliesAreCapped) {
    ZVCandidateSendBudget budget;
    // Replies need no spacing and may follow a batch at once.
    ASSERT_TRUE(budget.reserveBatch(8, 0));
    EXPECT_FALSE(budget.reserveReplies(9, 0)) << "replies come at most 8 at a time too";
    EXPECT_TRUE(budget.reserveReplies(8, 0));
    EXPECT_TRUE(budget.reserveReplies(8, 1));
    EXPECT_FALSE(budget.reserveReplies(1, 2)) << "the 17th reply";
    EXPECT_EQ(budget.replies, 16);

    ZVCandidateSendBudget full;
    full.startedAt = 0;
    full.spent = 190;
    EXPECT_FALSE(full.reserveBatch(3, 0));
    EXPECT_TRUE(full.reserveBatch(2, 0));
    EXPECT_FALSE(full.reserveReplies(1, 0)) << "192 datagrams charged";

    ZVCandidateSendBudget stopped;
    stopped.stopped = true;
    EXPECT_FALSE(stopped.reserveBatch(1, 0));
    EXPECT_FALSE(stopped.reserveReplies(1, 0));
}

TEST(CandidateSendBudget, PollingWindowFollowsStartOrPreparation) {
    ZVCandidateBudgetContext context;
    EXPECT_TRUE(context.allowsCandidatePolling(4'899'999'999, uint64_t(0)));
    EXPECT_FALSE(context.allowsCandidatePolling(4'900'000'000, uint64_t(0)));
    context.value.startedAt = 1'000'000'000;
    EXPECT_TRUE(context.allowsCandidatePolling(500, uint64_t(0))) << "before the start";
    EXPECT_TRUE(context.allowsCandidatePolling(4'899'999'999, uint64_t(0)));
    EXPECT_FALSE(context.allowsCandidatePolling(4'900'000'000, uint64_t(0)));
    context.stop();
    EXPECT_FALSE(context.allowsCandidatePolling(1'000'000'000, uint64_t(0)));
}

ZVNativePathProof proofWithNonce(uint8_t fill) {
    ZVNativePathProof proof;
    proof.localNonce.fill(fill);
    return proof;
}

bool deliver(ZVNativePathProof& from, ZVNativePathProof& to, uint8_t expectedType) {
    auto packet = from.nextProofPacket();
    if (!packet || packet->type != expectedType) return false;
    return to.acceptProofPacket(packet->type, packet->payload);
}

TEST(NativePathProof, FourStepExchangeCompletesBothSides) {
    ZVNativePathProof a = proofWithNonce(0xA1), b = proofWithNonce(0xB2);
    ASSERT_TRUE(deliver(a, b, ZVPacketType::proofChallenge));
    ASSERT_TRUE(deliver(b, a, ZVPacketType::proofResponse));
    EXPECT_TRUE(a.localVerified);
    ASSERT_TRUE(deliver(a, b, ZVPacketType::proofConfirmation));
    EXPECT_TRUE(b.complete());
    ASSERT_TRUE(deliver(b, a, ZVPacketType::proofAcknowledgement));
    EXPECT_TRUE(a.complete());
    EXPECT_FALSE(a.nextProofPacket());
    EXPECT_FALSE(b.nextProofPacket());
}

TEST(NativePathProof, SimultaneousChallengesEndComplete) {
    ZVNativePathProof a = proofWithNonce(0x11), b = proofWithNonce(0x22);
    auto challengeA = a.nextProofPacket(), challengeB = b.nextProofPacket();
    ASSERT_TRUE(b.acceptProofPacket(challengeA->type, challengeA->payload));
    ASSERT_TRUE(a.acceptProofPacket(challengeB->type, challengeB->payload));
    for (int round = 0; round < 6 && !(a.complete() && b.complete()); ++round) {
        if (auto p = a.nextProofPacket()) b.acceptProofPacket(p->type, p->payload);
        if (auto p = b.nextProofPacket()) a.acceptProofPacket(p->type, p->payload);
    }
    EXPECT_TRUE(a.complete());
    EXPECT_TRUE(b.complete());
}

TEST(NativePathProof, RefusesForgedOrMismatchedPackets) {
    ZVNativePathProof a = proofWithNonce(0xA1);
    ZVBytes zeroNonce(32, 0);
    EXPECT_FALSE(a.acceptProofPacket(ZVPacketType::proofChallenge, zeroNonce));

    ZVBytes response(32, 0xB2);
    std::copy(a.localNonce.begin(), a.localNonce.end(), response.begin() + 16);
    response[31] ^= 1;  // echo off by one bit
    ZVNativePathProof before = a;
    EXPECT_FALSE(a.acceptProofPacket(ZVPacketType::proofResponse, response));
    EXPECT_EQ(a, before);

    ZVBytes challenge(32, 0);
    std::fill(challenge.begin(), challenge.begin() + 16, 0xB2);
    ASSERT_TRUE(a.acceptProofPacket(ZVPacketType::proofChallenge, challenge));
    std::fill(challenge.begin(), challenge.begin() + 16, 0xC3);  // another peer nonce
    EXPECT_FALSE(a.acceptProofPacket(ZVPacketType::proofChallenge, challenge));
    EXPECT_FALSE(a.acceptProofPacket(ZVPacketType::hello, challenge));
    EXPECT_FALSE(a.acceptProofPacket(ZVPacketType::proofChallenge, ZVBytes(31, 1)));
}

TEST(MediaPathQuality, ReceiveMaskSpanAndLoss) {
    ZVMediaPathQuality q;
    for (uint64_t s : {10, 12, 11}) q.recordSequence(s);
    EXPECT_EQ(q.receivedMask, 0b111u);
    EXPECT_EQ(q.span, 3);
    q.recordSequence(80);
    EXPECT_EQ(q.receivedMask, 1u);
    EXPECT_EQ(q.span, 64);

    ZVMediaPathQuality full;
    for (uint64_t s = 1; s <= 100; ++s) full.recordSequence(s);
    EXPECT_EQ(full.span, 64);
    EXPECT_EQ(full.measuredLossPercent(), 0);

    ZVMediaPathQuality half;
    for (uint64_t s = 1; s <= 128; s += 2) half.recordSequence(s);
    EXPECT_EQ(half.measuredLossPercent(), 50);

    ZVMediaPathQuality short15;
    for (uint64_t s = 1; s <= 15; s += 2) short15.recordSequence(s);
    EXPECT_EQ(short15.span, 15);
    EXPECT_EQ(short15.measuredLossPercent(), 0);

    ZVMediaPathQuality epochs;
    epochs.recordSequence((uint64_t(3) << 48) | 5);
    epochs.recordSequence((uint64_t(4) << 48) | 1);
    EXPECT_EQ(epochs.span, 1) << "a new epoch restarts the mask";
}

TEST(MediaPathQuality, PingsPongsAndMissedPings) {
    const ZVBytes ping{1, 2, 3, 4, 5, 6, 7, 8};
    ZVBytes marked = ping;
    marked[7] |= 0x80;
    ZVMediaPathQuality q;
    q.recordSent(ZVPacketType::ping, ping, 100 * kMs);
    q.recordSent(ZVPacketType::ping, ping, 200 * kMs);
    EXPECT_EQ(q.missedPings, 1);
    EXPECT_EQ(q.sentAt, 100 * kMs);
    q.recordReceived(ZVPacketType::pong, marked, 230 * kMs);
    EXPECT_EQ(q.rttMs, 0u) << "a pong of another path changes nothing";
    q.recordReceived(ZVPacketType::pong, ping, 150 * kMs);
    EXPECT_EQ(q.rttMs, 0u) << "a pong before its ping";
    q.recordReceived(ZVPacketType::pong, ping, 242 * kMs + 500'000);
    EXPECT_EQ(q.rttMs, 42u);
    EXPECT_EQ(q.missedPings, 0);
    EXPECT_FALSE(q.pingAt);

    q.recordSent(ZVPacketType::ping, ping, 300 * kMs);
    q.recordReceived(ZVPacketType::pong, ping, 300 * kMs + 10);
    EXPECT_EQ(q.rttMs, 1u) << "at least 1 ms";

    ZVMediaPathQuality punched;
    punched.recordReceived(ZVPacketType::hostPunch, {}, 5);
    EXPECT_FALSE(punched.authenticatedAt);
    punched.recordReceived(ZVPacketType::accept, {}, 6);
    EXPECT_EQ(punched.authenticatedAt, 6u);
}

}  // namespace
