#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/LittleEndian.h"
#include "peerlink/ZVUserDataChannel.h"
#include "support/LossyLink.h"

using namespace corvessa;
using namespace corvessa::testing;

namespace {

struct Sent { uint8_t type; ZVBytes payload; };

// Keeps what a channel sends; can refuse sends like a broken link.
class RecordingSender : public ZVDatagramSender {
public:
    void sendApplicationDatagram(uint8_t type, ZVByteView payload) override {
        sent.push_back({type, ZVBytes(payload.begin(), payload.end())});
        if (failing) throw ZVWireError::socketFailure("refused");
    }
    std::vector<Sent> sent;
    bool failing = false;
};

ZVReceivedDatagram datagram(uint8_t type, ZVBytes payload) {
    ZVReceivedDatagram d;
    d.type = type;
    d.payload = std::move(payload);
    return d;
}

ZVBytes fragment(uint32_t messageID, uint32_t dataID, uint32_t total, uint32_t offset, uint16_t length,
                 uint8_t channel, ZVByteView bytes) {
    ZVBytes out;
    appendLE32(out, messageID);
    appendLE32(out, dataID);
    appendLE32(out, total);
    appendLE32(out, offset);
    appendLE16(out, length);
    out.push_back(channel);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

ZVBytes wholeText(uint32_t dataID, uint16_t length, ZVByteView bytes) {
    ZVBytes out;
    appendLE32(out, dataID);
    appendLE16(out, length);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::string textOfSize(size_t size, uint32_t seed) {
    std::string text(size, 'a');
    std::mt19937 random(seed);
    for (auto& c : text) c = char('a' + random() % 26);
    return text;
}

constexpr uint8_t kController = ZVUserDataChannel::kControllerChannel;
constexpr uint8_t kHost = ZVUserDataChannel::kHostChannel;

}  // namespace

TEST(UserDataChannel, CutsTextsIntoFragmentsOf1133) {
    struct Case { size_t textBytes; std::vector<uint16_t> lengths; };
    const std::vector<Case> cases = {
        {0, {1}}, {1132, {1133}}, {2265, {1133, 1133}}, {2266, {1133, 1133, 1}}, {1133, {1133, 1}}};
    for (const auto& c : cases) {
        RecordingSender sender;
        ZVUserDataChannel channel(sender, kController, kHost);
        std::string text = textOfSize(c.textBytes, 3);
        auto id = channel.sendText(44, text);
        ASSERT_EQ(id, 1u);
        ASSERT_EQ(sender.sent.size(), c.lengths.size()) << c.textBytes;
        ZVBytes joined;
        for (size_t i = 0; i < sender.sent.size(); ++i) {
            const auto& p = sender.sent[i].payload;
            EXPECT_EQ(sender.sent[i].type, 19);
            ASSERT_EQ(p.size(), 19u + c.lengths[i]);
            EXPECT_EQ(loadLE32(p.data()), 1u);
            EXPECT_EQ(loadLE32(p.data() + 4), 44u);
            EXPECT_EQ(loadLE32(p.data() + 8), c.textBytes + 1);
            EXPECT_EQ(loadLE32(p.data() + 12), i * 1133);
            EXPECT_EQ(loadLE16(p.data() + 16), c.lengths[i]);
            EXPECT_EQ(p[18], kController);
            joined.insert(joined.end(), p.begin() + 19, p.end());
        }
        ZVBytes expected(text.begin(), text.end());
        expected.push_back(0);
        EXPECT_EQ(joined, expected);
    }
}

TEST(UserDataChannel, MessageIDsSkipZeroAndOversizeTextsUseNone) {
    RecordingSender sender;
    ZVUserDataChannel channel(sender, kController, kHost);
    channel.setNextMessageIDForTesting(0xFFFFFFFE);
    EXPECT_EQ(channel.sendText(1, "a"), 0xFFFFFFFEu);
    EXPECT_EQ(channel.sendText(1, "b"), 0xFFFFFFFFu);
    EXPECT_EQ(channel.sendText(1, std::string(1048576, 'x')), std::nullopt);  // 1 MiB + zero byte
    EXPECT_EQ(sender.sent.size(), 2u);
    EXPECT_EQ(channel.sendText(1, "c"), 1u);
    EXPECT_EQ(channel.sendText(1, std::string(1048575, 'x')), 2u);  // exactly 1 MiB with the zero
}

TEST(UserDataChannel, AFailedFragmentFailsTheMessageButTheOthersStillGo) {
    RecordingSender sender;
    ZVUserDataChannel channel(sender, kController, kHost);
    sender.failing = true;
    EXPECT_EQ(channel.sendText(1, std::string(3000, 'x')), std::nullopt);
    EXPECT_EQ(sender.sent.size(), 3u);
    sender.failing = false;
    EXPECT_EQ(channel.sendText(1, "next"), 2u);  // the failed message used up ID 1
}

TEST(UserDataChannel, DropsMalformedFragmentsSilently) {
    RecordingSender acks;
    ZVUserDataChannel host(acks, kHost, kController);
    ZVBytes full(1133, 'a');
    ZVBytes small(10, 'a');
    struct Case { const char* what; ZVBytes payload; };
    const std::vector<Case> cases = {
        {"short header", ZVBytes(18, 0)},
        {"zero length", fragment(1, 5, 3000, 0, 0, kController, {})},
        {"offset not a multiple", fragment(1, 5, 3000, 1132, 1133, kController, full)},
        {"zero total", fragment(1, 5, 0, 0, 10, kController, small)},
        {"zero message ID", fragment(0, 5, 10, 0, 10, kController, small)},
        {"other channel", fragment(1, 5, 10, 0, 10, kHost, small)},
        {"total over 1 MiB", fragment(1, 5, 1048577, 0, 1133, kController, full)},
        {"offset past total", fragment(1, 5, 1133, 1133, 1133, kController, full)},
        {"short middle fragment", fragment(1, 5, 3000, 0, 1132, kController, ZVBytes(1132, 'a'))},
        {"last fragment too long", fragment(1, 5, 1200, 0, 1200, kController, ZVBytes(1200, 'a'))},
        {"payload longer than length", fragment(1, 5, 10, 0, 9, kController, small)},
        {"payload shorter than length", fragment(1, 5, 11, 0, 11, kController, small)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host.receive(datagram(19, c.payload)), std::nullopt) << c.what;
    }
    EXPECT_TRUE(acks.sent.empty());
    // None of them started a message: a valid one-fragment message still arrives whole.
    ZVBytes hi = bytesFromString(std::string("hi") + '\0');
    EXPECT_EQ(host.receive(datagram(19, fragment(1, 5, 3, 0, 3, kController, hi))), (ZVUserDataMessage{5, "hi"}));
}

TEST(UserDataChannel, RepeatsOfTheCompletedMessageAreAcknowledgedAgainOnly) {
    RecordingSender controllerOut, hostOut;
    ZVUserDataChannel controller(controllerOut, kController, kHost);
    ZVUserDataChannel host(hostOut, kHost, kController);
    std::string text = textOfSize(2500, 9);
    auto id = controller.sendText(30, text);
    ASSERT_TRUE(id);
    ASSERT_EQ(controllerOut.sent.size(), 3u);

    // Out of order; the message completes with the last missing fragment.
    EXPECT_EQ(host.receive(datagram(19, controllerOut.sent[2].payload)), std::nullopt);
    EXPECT_EQ(host.receive(datagram(19, controllerOut.sent[0].payload)), std::nullopt);
    EXPECT_EQ(host.receive(datagram(19, controllerOut.sent[0].payload)), std::nullopt);  // duplicate
    EXPECT_EQ(host.receive(datagram(19, controllerOut.sent[1].payload)), (ZVUserDataMessage{30, text}));
    ZVBytes completion;
    appendLE32(completion, *id);
    completion.push_back(kController);
    ASSERT_EQ(hostOut.sent.size(), 1u);
    EXPECT_EQ(hostOut.sent[0].type, 20);
    EXPECT_EQ(hostOut.sent[0].payload, completion);
    EXPECT_EQ(host.lastCompletedMessageID(), *id);
    EXPECT_EQ(host.lastCompletedChannel(), kController);

    for (const auto& sent : controllerOut.sent) EXPECT_EQ(host.receive(datagram(19, sent.payload)), std::nullopt);
    ASSERT_EQ(hostOut.sent.size(), 4u);
    for (const auto& sent : hostOut.sent) EXPECT_EQ(sent.payload, completion);

    // Once the controller forgets the last completed message, a repeat starts it afresh.
    host.clearLastCompleted();
    EXPECT_EQ(host.receive(datagram(19, controllerOut.sent[0].payload)), std::nullopt);
    EXPECT_EQ(hostOut.sent.size(), 4u);
}

TEST(UserDataChannel, ANewMessageOrResetDropsTheHalfDoneOne) {
    RecordingSender controllerOut, hostOut;
    ZVUserDataChannel controller(controllerOut, kController, kHost);
    ZVUserDataChannel host(hostOut, kHost, kController);
    controller.sendText(1, std::string(2000, 'a'));  // message 1: two fragments
    controller.sendText(2, std::string(2000, 'b'));  // message 2: two fragments
    auto& s = controllerOut.sent;
    EXPECT_EQ(host.receive(datagram(19, s[0].payload)), std::nullopt);
    EXPECT_EQ(host.receive(datagram(19, s[2].payload)), std::nullopt);  // message 2 replaces 1
    EXPECT_EQ(host.receive(datagram(19, s[1].payload)), std::nullopt);  // message 1 again, from scratch
    EXPECT_EQ(host.receive(datagram(19, s[3].payload)), std::nullopt);  // and 2 again: nothing complete
    EXPECT_EQ(host.receive(datagram(19, s[2].payload)), (ZVUserDataMessage{2, std::string(2000, 'b')}));

    controller.sendText(3, std::string(2000, 'c'));
    EXPECT_EQ(host.receive(datagram(19, s[4].payload)), std::nullopt);
    host.reset();
    EXPECT_EQ(host.receive(datagram(19, s[5].payload)), std::nullopt);
    EXPECT_EQ(host.receive(datagram(19, s[4].payload)), (ZVUserDataMessage{3, std::string(2000, 'c')}));
}

TEST(UserDataChannel, FragmentsMustAgreeWithTheMessageInProgress) {
    RecordingSender hostOut;
    ZVUserDataChannel host(hostOut, kHost, kController);
    ZVBytes full(1133, 'a');
    ZVBytes tail = ZVBytes(200, 'b');
    tail.back() = 0;
    EXPECT_EQ(host.receive(datagram(19, fragment(7, 5, 1333, 0, 1133, kController, full))), std::nullopt);
    EXPECT_EQ(host.receive(datagram(19, fragment(7, 6, 1333, 1133, 200, kController, tail))), std::nullopt);
    ZVBytes longerTail(300, 'b');
    EXPECT_EQ(host.receive(datagram(19, fragment(7, 5, 1433, 1133, 300, kController, longerTail))), std::nullopt);
    auto message = host.receive(datagram(19, fragment(7, 5, 1333, 1133, 200, kController, tail)));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, std::string(1133, 'a') + std::string(199, 'b'));
}

TEST(UserDataChannel, CompleteMessagesThatAreNotTextsOrNotUTF8) {
    RecordingSender hostOut;
    ZVUserDataChannel host(hostOut, kHost, kController);
    // Whole but not ending in a zero byte: neither delivered nor acknowledged.
    EXPECT_EQ(host.receive(datagram(19, fragment(1, 5, 3, 0, 3, kController, bytesFromString("abc")))), std::nullopt);
    EXPECT_TRUE(hostOut.sent.empty());
    // A fragmented message that does not decode arrives as an empty text, acknowledged.
    ZVBytes bad = {0xC3, 0x28, 0};
    EXPECT_EQ(host.receive(datagram(19, fragment(2, 5, 3, 0, 3, kController, bad))), (ZVUserDataMessage{5, ""}));
    EXPECT_EQ(hostOut.sent.size(), 1u);
}

TEST(UserDataChannel, WholeTextDatagrams) {
    RecordingSender out;
    ZVUserDataChannel controller(out, kController, kHost);
    ZVBytes hello = bytesFromString(std::string("hello") + '\0');
    ZVBytes shortText = {'h', 'e', 'l', 'l', 0};
    ZVBytes notUTF8 = {'h', 0xFF, 'l', 'l', 0};
    ZVBytes euro = {0xE2, 0x82, 0xAC, 0};
    ZVBytes oversized(1147, 'a');
    oversized.back() = 0;
    struct Case { const char* what; uint8_t type; ZVBytes payload; std::optional<ZVUserDataMessage> result; };
    const std::vector<Case> cases = {
        {"length 5, 11 bytes", 18, wholeText(39, 5, shortText), ZVUserDataMessage{39, "hell"}},
        {"length 5, 12 bytes", 18, wholeText(39, 5, hello), std::nullopt},
        {"multi-byte text", 18, wholeText(39, 4, euro), ZVUserDataMessage{39, "\xE2\x82\xAC"}},
        {"empty text", 18, wholeText(39, 1, ZVBytes{0}), ZVUserDataMessage{39, ""}},
        {"length 5, 10 bytes", 18, wholeText(39, 5, ZVBytes{'h', 'e', 'l', 0}), std::nullopt},
        {"no zero at the end", 18, wholeText(39, 5, ZVBytes{'h', 'e', 'l', 'l', 'o'}), std::nullopt},
        {"not UTF-8", 18, wholeText(39, 5, notUTF8), std::nullopt},
        {"length 0", 18, wholeText(39, 0, {}), std::nullopt},
        {"over 1152 bytes", 18, wholeText(39, 1147, oversized), std::nullopt},
        {"the outgoing type", 17, wholeText(39, 5, hello), std::nullopt},
        {"a completion", 20, ZVBytes{1, 0, 0, 0, 17}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(controller.receive(datagram(c.type, c.payload)), c.result) << c.what;
    EXPECT_TRUE(out.sent.empty());  // whole texts bring no acknowledgement
}

TEST(UserDataChannel, StrictUTF8) {
    struct Case { ZVBytes bytes; bool valid; };
    const std::vector<Case> cases = {
        {{}, true}, {{'a', 'b'}, true}, {{0xC3, 0xA9}, true}, {{0xF0, 0x9F, 0x98, 0x80}, true},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true}, {{0xC0, 0x80}, false}, {{0xE0, 0x80, 0x80}, false},
        {{0xED, 0xA0, 0x80}, false}, {{0xF4, 0x90, 0x80, 0x80}, false}, {{0xC3}, false},
        {{0x80}, false}, {{0xE2, 0x82}, false}, {{0xF8, 0x88, 0x80, 0x80, 0x80}, false}};
    for (const auto& c : cases) EXPECT_EQ(isValidUTF8(c.bytes), c.valid);
}

// Texts of every size cross a link that loses 30% and reorders; the test plays an application
// that repeats a message's fragments until its completion comes back. Each text must arrive
// exactly once, and every repeat after completion must bring only another acknowledgement.
TEST(UserDataChannel, TextsCrossALossyLinkExactlyOnce) {
    LossyLink link({0.3, 0.05, 0.3, 42});

    // End A is the controller, end B the host; the controller's sends are recorded for repeats.
    class Tap : public ZVDatagramSender {
    public:
        explicit Tap(ZVDatagramSender& next) : next_(next) {}
        void sendApplicationDatagram(uint8_t type, ZVByteView payload) override {
            last.push_back({type, ZVBytes(payload.begin(), payload.end())});
            next_.sendApplicationDatagram(type, payload);
        }
        std::vector<Sent> last;
    private:
        ZVDatagramSender& next_;
    } tap(link.endA());

    ZVUserDataChannel controller(tap, kController, kHost);
    ZVUserDataChannel host(link.endB(), kHost, kController);

    std::vector<ZVUserDataMessage> delivered;
    std::map<uint32_t, int> completions;  // message ID -> completions that reached the controller
    link.setReceiverB([&](uint8_t type, ZVBytes payload) {
        if (auto message = host.receive(datagram(type, std::move(payload)))) delivered.push_back(*message);
    });
    link.setReceiverA([&](uint8_t type, ZVBytes payload) {
        ASSERT_EQ(type, 20);
        ASSERT_EQ(payload.size(), 5u);
        EXPECT_EQ(payload[4], kController);
        ++completions[loadLE32(payload.data())];
    });

    const std::vector<size_t> sizes = {0, 1, 1132, 1133, 2265, 2266, 5000, 65536, 300000, 1048575};
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string text = textOfSize(sizes[i], uint32_t(i));
        tap.last.clear();
        auto id = controller.sendText(uint32_t(100 + i), text);
        ASSERT_TRUE(id);
        auto fragments = tap.last;
        int rounds = 0;
        for (link.deliverUntilQuiet(); completions[*id] == 0; link.deliverUntilQuiet()) {
            ASSERT_LT(++rounds, 100) << "size " << sizes[i];
            for (const auto& f : fragments) link.endA().sendApplicationDatagram(f.type, f.payload);
        }
        ASSERT_EQ(delivered.size(), i + 1) << "size " << sizes[i];
        EXPECT_EQ(delivered.back().dataID, 100 + i);
        EXPECT_EQ(delivered.back().text, text);
        EXPECT_EQ(host.lastCompletedMessageID(), *id);
    }
    EXPECT_GT(link.counters().dropped, 0u);

    // A lossless repeat of the last message's fragments: one more completion each, no delivery.
    LossyLink clean({0.0, 0.0, 0.0, 1});
    ZVUserDataChannel host2(clean.endB(), kHost, kController);
    int cleanCompletions = 0, cleanDeliveries = 0;
    clean.setReceiverB([&](uint8_t type, ZVBytes payload) {
        if (host2.receive(datagram(type, std::move(payload)))) ++cleanDeliveries;
    });
    clean.setReceiverA([&](uint8_t, ZVBytes) { ++cleanCompletions; });
    tap.last.clear();
    controller.sendText(7, "repeat me");
    auto one = tap.last.at(0);
    for (int i = 0; i < 3; ++i) clean.endA().sendApplicationDatagram(one.type, one.payload);
    clean.deliverUntilQuiet();
    EXPECT_EQ(cleanDeliveries, 1);
    EXPECT_EQ(cleanCompletions, 3);
}
