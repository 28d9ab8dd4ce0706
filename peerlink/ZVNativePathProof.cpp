#include "peerlink/ZVNativePathProof.h"

#include <algorithm>
#include <cstring>

#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVWireError.h"
#include "platform/Crypto.h"

namespace corvessa {

namespace {
bool allZero(const uint8_t* bytes) {
    uint8_t any = 0;
    for (int i = 0; i < 16; ++i) any |= bytes[i];
    return any == 0;
}
}  // namespace

ZVNativePathProof makeNativePathProof() {
    for (int attempt = 0; attempt < 4; ++attempt) {
        ZVNativePathProof proof;
        try {
            platform::secureRandomBytes(proof.localNonce);
        } catch (const platform::CryptoError&) {
            continue;
        }
        if (!allZero(proof.localNonce.data())) return proof;
    }
    throw ZVWireError::socketFailure("native-path-proof entropy");
}

std::optional<ZVNativePathProof::Packet> ZVNativePathProof::nextProofPacket() {
    uint8_t type;
    if (ackPending) {
        ackPending = false;
        type = ZVPacketType::proofAcknowledgement;
    } else if (localVerified && peerVerified) {
        return std::nullopt;
    } else if (responsePending) {
        responsePending = false;
        type = ZVPacketType::proofResponse;
    } else if (localVerified) {
        type = ZVPacketType::proofConfirmation;
    } else {
        type = ZVPacketType::proofChallenge;
    }
    ZVBytes payload(localNonce.begin(), localNonce.end());
    if (type == ZVPacketType::proofChallenge) {
        payload.resize(32, 0);
    } else if (peerNonce) {
        payload.insert(payload.end(), peerNonce->begin(), peerNonce->end());
    }
    if (payload.size() != 32) return std::nullopt;
    return Packet{type, std::move(payload)};
}

bool ZVNativePathProof::acceptProofPacket(uint8_t type, ZVByteView payload) {
    if (!ZVPacketType::isProof(type) || payload.size() != 32) return false;
    ZVByteView theirNonce = payload.subspan(0, 16);
    ZVByteView echo = payload.subspan(16, 16);
    if (allZero(theirNonce.data())) return false;
    if (peerNonce && !platform::constantTimeEquals(*peerNonce, theirNonce)) return false;
    static const std::array<uint8_t, 16> zeros{};
    ZVByteView expectedEcho = type == ZVPacketType::proofChallenge ? ZVByteView(zeros) : ZVByteView(localNonce);
    if (!platform::constantTimeEquals(expectedEcho, echo)) return false;
    std::array<uint8_t, 16> nonce;
    std::copy(theirNonce.begin(), theirNonce.end(), nonce.begin());
    peerNonce = nonce;
    switch (type) {
        case ZVPacketType::proofChallenge: responsePending = true; break;
        case ZVPacketType::proofResponse: localVerified = true; break;
        case ZVPacketType::proofConfirmation:
            localVerified = peerVerified = ackPending = true;
            break;
        default: localVerified = peerVerified = true; break;
    }
    return true;
}

}  // namespace corvessa
