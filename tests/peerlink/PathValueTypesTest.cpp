#include <gtest/gtest.h>

#include "peerlink/ZVCandidateBudget.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVMediaPathQuality.h"
#include "peerlink/ZVNativePathProof.h"

using namespace corvessa;

TEST(CandidateSendBudget, BatchesRepliesSpacingAndWindow) {
    ZVCandidateSendBudget budget;
    const uint64_t t0 = 5'000'000'000;
    EXPECT_TRUE(budget.reserveBatch(8, t0));
    EXPECT_FALSE(budget.reserveBatch(1, t0 + 99'999'999));  // spacing
    EXPECT_TRUE(budget.reserveReplies(3, t0 + 1));         // replies need no spacing
    EXPECT_TRUE(budget.reserveBatch(8, t0 + 100'000'000));
    EXPECT_FALSE(budget.reserveBatch(9, t0 + 300'000'000));
    EXPECT_FALSE(budget.reserveBatch(1, t0 + 2'400'000'000));  // window over
    EXPECT_EQ(budget.spent, 19);

    ZVCandidateSendBudget replies;
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(replies.reserveReplies(1, 10));
    EXPECT_FALSE(replies.reserveReplies(1, 10));
    EXPECT_TRUE(replies.reserveBatch(1, 10));

    ZVCandidateSendBudget full;
    full.spent = 192;
    EXPECT_FALSE(full.reserveBatch(1, 10));
    EXPECT_FALSE(full.reserveReplies(1, 10));
}

TEST(CandidateBudgetContext, PollingWindow) {
    ZVCandidateBudgetContext context;
    EXPECT_TRUE(context.allowsCandidatePolling(4'899'999'999, 0));
    EXPECT_FALSE(context.allowsCandidatePolling(4'900'000'000, 0));
    context.value.startedAt = 1'000;
    EXPECT_TRUE(context.allowsCandidatePolling(3'900'000'999, 0));
    EXPECT_FALSE(context.allowsCandidatePolling(3'900'001'000, 0));
    context.stop();
    EXPECT_FALSE(context.allowsCandidatePolling(2'000, 0));
}

TEST(NativePathProof, ExchangeCompletesBothWaysAndRefusesForgeries) {
    ZVNativePathProof a = makeNativePathProof(), b = makeNativePathProof();
    auto deliver = [](ZVNativePathProof& from, ZVNativePathProof& to) {
        auto packet = from.nextProofPacket();
        return packet && to.acceptProofPacket(packet->type, packet->payload);
    };
    auto challenge = a.nextProofPacket();
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->type, ZVPacketType::proofChallenge);
    // A challenge with an all-zero nonce, and a response echoing a wrong nonce, change nothing.
    ZVBytes zeros(32, 0);
    ZVNativePathProof untouched = b;
    EXPECT_FALSE(b.acceptProofPacket(ZVPacketType::proofChallenge, zeros));
    EXPECT_EQ(b, untouched);
    ASSERT_TRUE(b.acceptProofPacket(challenge->type, challenge->payload));
    auto response = b.nextProofPacket();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->type, ZVPacketType::proofResponse);
    ZVBytes wrongEcho = response->payload;
    wrongEcho[20] ^= 1;
    EXPECT_FALSE(a.acceptProofPacket(response->type, wrongEcho));
    ASSERT_TRUE(a.acceptProofPacket(response->type, response->payload));
    EXPECT_TRUE(a.localVerified);
    ASSERT_TRUE(deliver(a, b));  // confirmation
    EXPECT_TRUE(b.complete());
    ASSERT_TRUE(deliver(b, a));  // acknowledgement
    EXPECT_TRUE(a.complete());
    EXPECT_FALSE(a.nextProofPacket());
    EXPECT_FALSE(b.nextProofPacket());

    // Once a peer nonce is known, a challenge with another nonce is refused.
    ZVNativePathProof c = makeNativePathProof();
    auto other = c.nextProofPacket();
    EXPECT_FALSE(b.acceptProofPacket(other->type, other->payload));
}

TEST(MediaPathQuality, SequenceMaskLossAndPings) {
    ZVMediaPathQuality q;
    for (uint64_t s : {10, 12, 11}) q.recordSequence(s);
    EXPECT_EQ(q.receivedMask, 0b111u);
    EXPECT_EQ(q.span, 3);
    q.recordSequence(80);
    EXPECT_EQ(q.receivedMask, 1u);
    EXPECT_EQ(q.span, 64);

    ZVMediaPathQuality every;
    for (uint64_t s = 1; s <= 100; ++s) every.recordSequence(s);
    EXPECT_EQ(every.span, 64);
    EXPECT_EQ(every.measuredLossPercent(), 0);
    ZVMediaPathQuality half;
    for (uint64_t s = 1; s <= 128; s += 2) half.recordSequence(s);
    EXPECT_EQ(half.measuredLossPercent(), 50);
    ZVMediaPathQuality short15;
    for (uint64_t s = 1; s <= 15; s += 2) short15.recordSequence(s);
    EXPECT_EQ(short15.measuredLossPercent(), 0);

    ZVMediaPathQuality pings;
    ZVBytes first(8, 1), second(8, 2);
    pings.recordSent(ZVPacketType::ping, first, 1'000'000);
    pings.recordSent(ZVPacketType::ping, second, 2'000'000);
    EXPECT_EQ(pings.missedPings, 1);
    pings.recordReceived(ZVPacketType::pong, first, 9'000'000);  // the replaced ping's pong
    EXPECT_EQ(pings.rttMs, 0u);
    pings.recordReceived(ZVPacketType::pong, second, 32'500'000);
    EXPECT_EQ(pings.rttMs, 30u);
    EXPECT_EQ(pings.missedPings, 0);
    EXPECT_FALSE(pings.pingAt);
}
