#include "files/transfer/ZVFileMessage.h"

#include <array>
#include <cstring>

#include "common/LittleEndian.h"

namespace corvessa {

namespace {

constexpr uint8_t kMagic[4] = {'Z', 'V', 'D', 'F'};
constexpr uint16_t kHighestCode = 56;

constexpr std::array<bool, kHighestCode + 1> assignedCodes() {
    std::array<bool, kHighestCode + 1> assigned{};
    for (uint16_t code = 1; code <= kHighestCode; ++code) {
        assigned[code] = !(code == 9 || (code >= 21 && code <= 29) || code == 38 || code == 39);
    }
    return assigned;
}
constexpr auto kAssigned = assignedCodes();

bool hasMagic(ZVByteView bytes) { return bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0; }

void writeHeader(uint8_t* out, ZVFileMessageType type, uint32_t flags, uint32_t sequence, ZVByteView transferID,
                 size_t payloadBytes) {
    std::memcpy(out, kMagic, 4);
    storeLE16(out + 4, ZVFileMessage::currentVersion);
    storeLE16(out + 6, wireCode(type));
    storeLE32(out + 8, flags);
    storeLE32(out + 12, sequence);
    storeLE32(out + 16, uint32_t(payloadBytes));
    std::memcpy(out + 20, transferID.data(), ZVFileMessage::transferIDBytes);
}

}  // namespace

std::optional<ZVFileMessageType> fileMessageTypeFromWire(uint16_t code) {
    if (code == 0 || code > kHighestCode || !kAssigned[code]) return std::nullopt;
    return ZVFileMessageType(code);
}

std::optional<ZVBytes> ZVFileMessage::encode() const {
    if (version != currentVersion || transferID.size() != transferIDBytes || payload.size() > maximumPayloadBytes ||
        !fileMessageTypeFromWire(wireCode(type))) {
        return std::nullopt;
    }
    ZVBytes bytes(headerBytes + payload.size());
    writeHeader(bytes.data(), type, flags, sequence, transferID, payload.size());
    if (!payload.empty()) std::memcpy(bytes.data() + headerBytes, payload.data(), payload.size());
    return bytes;
}

std::optional<ZVFileMessage> ZVFileMessage::decode(ZVByteView bytes) {
    auto message = decodeHead(bytes);
    if (message) message->payload.assign(bytes.begin() + headerBytes, bytes.end());
    return message;
}

std::optional<ZVFileMessage> ZVFileMessage::decodeForHandling(ZVByteView bytes) {
    auto message = decodeHead(bytes);
    if (message && message->type != ZVFileMessageType::dragRangeData && message->type != ZVFileMessageType::chunk)
        message = decode(bytes);
    return message;
}

std::optional<ZVFileMessage> ZVFileMessage::decodeHead(ZVByteView bytes) {
    if (bytes.size() < headerBytes || !hasMagic(bytes)) return std::nullopt;
    const uint8_t* in = bytes.data();
    if (loadLE16(in + 4) != currentVersion) return std::nullopt;
    auto type = fileMessageTypeFromWire(loadLE16(in + 6));
    if (!type) return std::nullopt;
    uint32_t length = loadLE32(in + 16);
    if (length > maximumPayloadBytes || bytes.size() != headerBytes + length) return std::nullopt;
    ZVFileMessage message;
    message.type = *type;
    message.flags = loadLE32(in + 8);
    message.sequence = loadLE32(in + 12);
    message.transferID.assign(in + 20, in + headerBytes);
    return message;
}

std::optional<uint16_t> ZVFileMessage::peekVersion(ZVByteView bytes) {
    if (bytes.size() < headerBytes || !hasMagic(bytes)) return std::nullopt;
    return loadLE16(bytes.data() + 4);
}

std::optional<ZVBytes> ZVFileMessage::manifestFetchID() const {
    if (type != ZVFileMessageType::manifest || (flags & 0x21u) != 0x21u || payload.size() < 76) return std::nullopt;
    return ZVBytes(payload.end() - 16, payload.end());
}

std::optional<ZVBytes> encodeFileMessage(ZVFileMessageType type, ZVByteView transferID, ZVByteView payload) {
    if (transferID.size() != ZVFileMessage::transferIDBytes || payload.size() > ZVFileMessage::maximumPayloadBytes) {
        return std::nullopt;
    }
    ZVFileMessage message;
    message.type = type;
    message.transferID.assign(transferID.begin(), transferID.end());
    message.payload.assign(payload.begin(), payload.end());
    return message.encode();
}

std::optional<ZVBytes> encodeFileMessageFrame(ZVFileMessageType type, ZVByteView transferID, size_t payloadBytes,
                                              uint32_t flags) {
    if (transferID.size() != ZVFileMessage::transferIDBytes || payloadBytes > ZVFileMessage::maximumPayloadBytes ||
        !fileMessageTypeFromWire(wireCode(type))) {
        return std::nullopt;
    }
    ZVBytes bytes(ZVFileMessage::headerBytes + payloadBytes);
    writeHeader(bytes.data(), type, flags, 0, transferID, payloadBytes);
    return bytes;
}

std::optional<ZVBytes> encodeFileMessageFrame(ZVFileMessageType type, ZVByteView transferID, size_t payloadBytes,
                                              uint32_t flags, ZVBytes storage, uint32_t sequence) {
    if (transferID.size() != ZVFileMessage::transferIDBytes || payloadBytes > ZVFileMessage::maximumPayloadBytes ||
        !fileMessageTypeFromWire(wireCode(type))) {
        return std::nullopt;
    }
    storage.resize(ZVFileMessage::headerBytes + payloadBytes);
    writeHeader(storage.data(), type, flags, sequence, transferID, payloadBytes);
    return storage;
}

ZVBytes encodeReasonPayload(uint32_t reason) {
    ZVBytes payload(4);
    storeLE32(payload.data(), reason);
    return payload;
}

uint32_t decodeReasonPayload(ZVByteView payload) {
    return payload.size() == 4 ? loadLE32(payload.data()) : 1;
}

}  // namespace corvessa
