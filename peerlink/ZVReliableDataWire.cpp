#include "peerlink/ZVReliableDataWire.h"

#include <cstring>

#include "common/LittleEndian.h"

namespace corvessa::reliabledata {

size_t encodeFragmentInto(const FragmentHeader& header, ZVByteView bytes, uint8_t* out) {
    storeLE64(out, header.messageID);
    storeLE32(out + 8, header.tag);
    storeLE32(out + 12, header.totalBytes);
    storeLE32(out + 16, header.offset);
    storeLE16(out + 20, header.length);
    out[22] = header.channel;
    if (!bytes.empty()) std::memcpy(out + fragmentHeaderBytes, bytes.data(), bytes.size());
    return fragmentHeaderBytes + bytes.size();
}

ZVBytes encodeFragment(const FragmentHeader& header, ZVByteView bytes) {
    ZVBytes out(fragmentHeaderBytes + bytes.size());
    encodeFragmentInto(header, bytes, out.data());
    return out;
}

ZVBytes encodeAcknowledgement(const Acknowledgement& acknowledgement) {
    ZVBytes out;
    out.reserve(acknowledgementBytes);
    appendLE64(out, acknowledgement.messageID);
    appendLE32(out, acknowledgement.prefix);
    appendLE64(out, acknowledgement.mask);
    out.push_back(acknowledgement.channel);
    return out;
}

std::optional<FragmentHeader> decodeFragment(ZVByteView payload) {
    if (payload.size() < fragmentHeaderBytes) return std::nullopt;
    const uint8_t* p = payload.data();
    FragmentHeader header;
    header.messageID = loadLE64(p);
    header.tag = loadLE32(p + 8);
    header.totalBytes = loadLE32(p + 12);
    header.offset = loadLE32(p + 16);
    header.length = loadLE16(p + 20);
    header.channel = p[22];
    if (header.messageID == 0 || header.tag == 0 || header.totalBytes == 0) return std::nullopt;
    if (header.totalBytes > maximumMessageBytes) return std::nullopt;
    if (header.length == 0 || header.length > fragmentBytes) return std::nullopt;
    if (payload.size() != fragmentHeaderBytes + header.length) return std::nullopt;
    if (header.offset >= header.totalBytes || header.offset % fragmentBytes != 0) return std::nullopt;
    if (uint64_t(header.offset) + header.length > header.totalBytes) return std::nullopt;
    if (header.channel != controllerChannel && header.channel != hostChannel) return std::nullopt;
    uint32_t remaining = header.totalBytes - header.offset;
    uint32_t expected = remaining < fragmentBytes ? remaining : uint32_t(fragmentBytes);
    if (header.length != expected) return std::nullopt;
    return header;
}

std::optional<Acknowledgement> decodeAcknowledgement(ZVByteView payload) {
    if (payload.size() != acknowledgementBytes) return std::nullopt;
    const uint8_t* p = payload.data();
    return Acknowledgement{loadLE64(p), loadLE32(p + 8), loadLE64(p + 12), p[20]};
}

}  // namespace corvessa::reliabledata
