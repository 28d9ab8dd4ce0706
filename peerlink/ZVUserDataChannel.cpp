#include "peerlink/ZVUserDataChannel.h"

#include <algorithm>
#include <cstring>

#include "common/LittleEndian.h"

namespace corvessa {

bool isValidUTF8(ZVByteView bytes) {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i <= extra) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (size_t k = 2; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

ZVUserDataChannel::ZVUserDataChannel(ZVDatagramSender& transport, uint8_t outgoingChannel, uint8_t incomingChannel)
    : transport_(transport), outgoingChannel_(outgoingChannel), incomingChannel_(incomingChannel) {}

void ZVUserDataChannel::setNextMessageIDForTesting(uint32_t next) {
    std::lock_guard<std::mutex> guard(sendLock_);
    nextMessageID_ = next;
}

std::optional<uint32_t> ZVUserDataChannel::sendText(uint32_t dataID, std::string_view text) {
    std::lock_guard<std::mutex> guard(sendLock_);
    const size_t size = text.size() + 1;  // the text and its terminating zero byte
    if (size > kMaximumMessageBytes) return std::nullopt;

    const uint32_t messageID = nextMessageID_;
    nextMessageID_ = messageID == 0xFFFFFFFFu ? 1 : messageID + 1;

    bool failed = false;
    for (size_t offset = 0; offset < size; offset += kFragmentBytes) {
        const size_t length = std::min(kFragmentBytes, size - offset);
        sendBuffer_.resize(kHeaderBytes + length);
        uint8_t* out = sendBuffer_.data();
        storeLE32(out, messageID);
        storeLE32(out + 4, dataID);
        storeLE32(out + 8, uint32_t(size));
        storeLE32(out + 12, uint32_t(offset));
        storeLE16(out + 16, uint16_t(length));
        out[18] = outgoingChannel_;
        // The zero byte lies just past the text: copy what of the text falls in this fragment.
        const size_t textBytes = offset < text.size() ? std::min(length, text.size() - offset) : 0;
        if (textBytes > 0) std::memcpy(out + kHeaderBytes, text.data() + offset, textBytes);
        if (textBytes < length) out[kHeaderBytes + textBytes] = 0;
        try {
            transport_.sendApplicationDatagram(kFragmentType, sendBuffer_);
        } catch (const ZVWireError&) {
            failed = true;  // the remaining fragments still go out
        }
    }
    if (failed) return std::nullopt;
    return messageID;
}

void ZVUserDataChannel::sendCompletion(uint32_t messageID, uint8_t channel) {
    uint8_t payload[5];
    storeLE32(payload, messageID);
    payload[4] = channel;
    try {
        transport_.sendApplicationDatagram(kCompletionType, ZVByteView(payload, sizeof payload));
    } catch (const ZVWireError&) {
        // The sender repeats or learns of it from the missing answer.
    }
}

std::optional<ZVUserDataMessage> ZVUserDataChannel::receive(const ZVReceivedDatagram& datagram) {
    if (datagram.type == incomingChannel_) return receiveWholeText(datagram.payload);
    if (datagram.type == kFragmentType) return receiveFragment(datagram.payload);
    return std::nullopt;
}

std::optional<ZVUserDataMessage> ZVUserDataChannel::receiveWholeText(ZVByteView payload) const {
    if (payload.size() < 7 || payload.size() > kHeaderBytes + kFragmentBytes) return std::nullopt;
    const uint32_t dataID = loadLE32(payload.data());
    const uint16_t length = loadLE16(payload.data() + 4);
    if (length == 0 || payload.size() != size_t(length) + 6) return std::nullopt;
    if (payload.back() != 0) return std::nullopt;
    ZVByteView text = payload.subspan(6, length - 1);
    if (!isValidUTF8(text)) return std::nullopt;
    return ZVUserDataMessage{dataID, std::string(text.begin(), text.end())};
}

std::optional<ZVUserDataMessage> ZVUserDataChannel::receiveFragment(ZVByteView payload) {
    if (payload.size() < kHeaderBytes) return std::nullopt;
    const uint8_t* in = payload.data();
    const uint32_t messageID = loadLE32(in);
    const uint32_t dataID = loadLE32(in + 4);
    const uint32_t total = loadLE32(in + 8);
    const uint32_t offset = loadLE32(in + 12);
    const uint16_t length = loadLE16(in + 16);
    const uint8_t channel = in[18];

    if (length == 0 || offset % kFragmentBytes != 0 || total == 0 || messageID == 0) return std::nullopt;
    if (channel != incomingChannel_ || total > kMaximumMessageBytes || offset >= total) return std::nullopt;
    const uint32_t remaining = total - offset;
    const uint32_t expectedLength = remaining < kFragmentBytes ? remaining : uint32_t(kFragmentBytes);
    if (length != expectedLength || payload.size() != size_t(length) + kHeaderBytes) return std::nullopt;

    const size_t slots = (size_t(total) + kFragmentBytes - 1) / kFragmentBytes;
    const size_t slot = offset / kFragmentBytes;

    if (messageID == lastCompletedMessageID_ && channel == lastCompletedChannel_) {
        // A repeat of the message just finished: tell the sender again that it arrived.
        sendCompletion(messageID, channel);
        return std::nullopt;
    }
    if (messageID != messageID_ || channel != channel_) {
        messageID_ = messageID;
        dataID_ = dataID;
        totalBytes_ = total;
        channel_ = channel;
        data_.assign(total, 0);
        received_.assign(slots, false);
        receivedBytes_ = 0;
    }
    if (dataID != dataID_ || total != totalBytes_ || received_.size() != slots) return std::nullopt;

    if (!received_[slot]) {
        std::memcpy(data_.data() + offset, in + kHeaderBytes, length);
        received_[slot] = true;
        receivedBytes_ += length;
    }
    if (receivedBytes_ != totalBytes_) return std::nullopt;
    // Whole, but not a text: keep it undelivered until the next message replaces it.
    if (data_.back() != 0) return std::nullopt;

    sendCompletion(messageID_, channel_);
    ZVByteView bytes(data_.data(), data_.size() - 1);
    ZVUserDataMessage message{dataID_, isValidUTF8(bytes) ? std::string(bytes.begin(), bytes.end()) : std::string()};
    lastCompletedMessageID_ = messageID_;
    lastCompletedChannel_ = channel_;
    reset();
    return message;
}

void ZVUserDataChannel::reset() {
    messageID_ = 0;
    dataID_ = 0;
    totalBytes_ = 0;
    channel_ = 0;
    data_ = ZVBytes();
    received_.clear();
    receivedBytes_ = 0;
}

}  // namespace corvessa
