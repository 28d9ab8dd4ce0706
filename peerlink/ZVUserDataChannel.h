#pragma once
// The channel for the applications' small control messages: a u32 data ID (the message kind)
// and a UTF-8 text. Outgoing texts are cut into type-19 fragments of at most 1133 bytes; the
// receiving end puts one message together at a time, answers a completed one with a type-20
// completion and also takes whole texts that arrive in one datagram (type 17 towards the host,
// 18 towards the controller). Nothing is resent here: an application that needs an answer
// repeats its request.
//
// The controller sends on channel 17 and receives on 18; the host the other way round.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/Bytes.h"
#include "peerlink/ZVDatagramSender.h"
#include "peerlink/ZVReceivedDatagram.h"

namespace corvessa {

struct ZVUserDataMessage {
    uint32_t dataID = 0;
    std::string text;
    bool operator==(const ZVUserDataMessage&) const = default;
};

class ZVUserDataChannel {
public:
    static constexpr size_t kHeaderBytes = 19;
    static constexpr size_t kFragmentBytes = 1133;
    static constexpr size_t kMaximumMessageBytes = 1048576;  // the text and its zero byte
    static constexpr uint8_t kFragmentType = 19;
    static constexpr uint8_t kCompletionType = 20;
    static constexpr uint8_t kControllerChannel = 17;  // controller -> host
    static constexpr uint8_t kHostChannel = 18;        // host -> controller

    ZVUserDataChannel(ZVDatagramSender& transport, uint8_t outgoingChannel, uint8_t incomingChannel);

    // Sends one message as type-19 fragments. Gives its message ID, or nothing when the text is
    // over 1 MiB (no ID used up) or a fragment could not be sent (the ID is used up; the other
    // fragments still went out). Safe from any thread.
    std::optional<uint32_t> sendText(uint32_t dataID, std::string_view text);

    // Takes a type-19 fragment or a whole text of the incoming type; gives the message once it is
    // complete. Receive loop only.
    std::optional<ZVUserDataMessage> receive(const ZVReceivedDatagram& datagram);

    // One type-20 completion: u32 message ID, u8 channel. Send errors are dropped.
    void sendCompletion(uint32_t messageID, uint8_t channel);

    // Forgets the half-assembled message (the last completed one is kept).
    void reset();
    // The controller clears these when the link is re-established.
    void clearLastCompleted() { lastCompletedMessageID_ = 0; lastCompletedChannel_ = 0; }
    uint32_t lastCompletedMessageID() const { return lastCompletedMessageID_; }
    uint8_t lastCompletedChannel() const { return lastCompletedChannel_; }

    // For tests of the numbering around its end.
    void setNextMessageIDForTesting(uint32_t next);

private:
    std::optional<ZVUserDataMessage> receiveWholeText(ZVByteView payload) const;
    std::optional<ZVUserDataMessage> receiveFragment(ZVByteView payload);

    ZVDatagramSender& transport_;
    const uint8_t outgoingChannel_;
    const uint8_t incomingChannel_;

    std::mutex sendLock_;
    uint32_t nextMessageID_ = 1;
    ZVBytes sendBuffer_;

    // Reassembly: receive loop only.
    uint32_t messageID_ = 0;
    uint32_t dataID_ = 0;
    uint32_t totalBytes_ = 0;
    uint8_t channel_ = 0;
    ZVBytes data_;
    std::vector<bool> received_;
    uint32_t receivedBytes_ = 0;
    uint32_t lastCompletedMessageID_ = 0;
    uint8_t lastCompletedChannel_ = 0;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(ZVByteView bytes);

}  // namespace corvessa
