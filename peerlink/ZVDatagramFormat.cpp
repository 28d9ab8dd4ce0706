#include "peerlink/ZVDatagramFormat.h"

#include <cstring>

#include "common/LittleEndian.h"
#include "peerlink/ZVWireError.h"
#include "platform/Crypto.h"

namespace corvessa {

namespace {
constexpr uint8_t kMagic[4] = {'Z', 'V', 'T', '1'};
constexpr uint8_t kVersion = 1;
}  // namespace

ZVDatagramNonce datagramNonce(uint8_t role, uint64_t sendNumber) {
    ZVDatagramNonce nonce{};
    nonce[0] = 'Z';
    nonce[1] = 'V';
    nonce[2] = 'T';
    nonce[3] = role;
    storeLE64(nonce.data() + 4, sendNumber);
    return nonce;
}

size_t sealDatagramInto(uint8_t role, uint8_t type, ZVByteView payload, const ZVSessionKey& key,
                        uint64_t sendNumber, uint8_t* out) {
    std::memcpy(out, kMagic, 4);
    out[4] = kVersion;
    out[5] = type;
    out[6] = role;
    out[7] = 0;
    storeLE64(out + 8, sendNumber);
    storeLE16(out + 16, uint16_t(payload.size()));
    storeLE16(out + 18, uint16_t(kDatagramHeaderBytes));
    ZVDatagramNonce nonce = datagramNonce(role, sendNumber);
    try {
        platform::aesGcmSeal(key, nonce, ZVByteView(out, kDatagramHeaderBytes), payload, out + kDatagramHeaderBytes,
                             out + kDatagramHeaderBytes + payload.size());
    } catch (const platform::CryptoError&) {
        // Callers handle the link's own error type only; a cipher failure is a failed send.
        throw ZVWireError::socketFailure("seal");
    }
    return kMinDatagramBytes + payload.size();
}

ZVBytes sealDatagram(uint8_t role, uint8_t type, ZVByteView payload, const ZVSessionKey& key, uint64_t sendNumber) {
    ZVBytes out(kMinDatagramBytes + payload.size());
    sealDatagramInto(role, type, payload, key, sendNumber, out.data());
    return out;
}

std::optional<ZVDatagramHeader> parseDatagramHeader(ZVByteView datagram, uint8_t expectedSenderRole) {
    if (datagram.size() < kMinDatagramBytes) return std::nullopt;
    const uint8_t* p = datagram.data();
    if (std::memcmp(p, kMagic, 4) != 0 || p[4] != kVersion || p[6] != expectedSenderRole) return std::nullopt;
    if (loadLE16(p + 18) != kDatagramHeaderBytes) return std::nullopt;
    ZVDatagramHeader header;
    header.type = p[5];
    header.senderRole = p[6];
    header.sendNumber = loadLE64(p + 8);
    header.payloadLength = loadLE16(p + 16);
    if (datagram.size() != kMinDatagramBytes + header.payloadLength) return std::nullopt;
    return header;
}

bool openDatagramPayload(ZVByteView datagram, const ZVDatagramHeader& header, const ZVSessionKey& key,
                         uint8_t* plaintextOut) {
    ZVDatagramNonce nonce = datagramNonce(header.senderRole, header.sendNumber);
    size_t n = header.payloadLength;
    return platform::aesGcmOpen(key, nonce, datagram.subspan(0, kDatagramHeaderBytes),
                                datagram.subspan(kDatagramHeaderBytes, n),
                                datagram.subspan(kDatagramHeaderBytes + n, kDatagramTagBytes), plaintextOut);
}

ZVBytes makeHelloPayload(std::string_view sessionIdentifier) {
    ZVBytes payload(kHelloPayloadBytes, 0);
    storeLE16(payload.data(), 1);
    storeLE16(payload.data() + 2, 1);
    size_t count = std::min<size_t>(sessionIdentifier.size(), 127);
    std::memcpy(payload.data() + 4, sessionIdentifier.data(), count);
    return payload;
}

}  // namespace corvessa
