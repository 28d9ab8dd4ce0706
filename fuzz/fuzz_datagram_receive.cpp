// One datagram from an untrusted source through the host's whole receive path: the injected read
// hands the transport the fuzz input as if it came off the socket. The first byte chooses the
// source address and whether the rest is sent raw or sealed under the session key first (so the
// checks after the tag are reached too).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <arpa/inet.h>

#include "common/LittleEndian.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVSocketAddress.h"

using namespace corvessa;

namespace {

const ZVSessionKey kKey = [] {
    ZVSessionKey key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 1);
    return key;
}();

struct Injected {
    const uint8_t* data = nullptr;
    size_t size = 0;
    ZVUDPAddress source;
};
Injected injected;

std::shared_ptr<ZVSecureDatagramTransport> makeHost() {
    auto read = [](int, uint8_t* buffer, size_t capacity, sockaddr_storage* address, socklen_t* length) -> ssize_t {
        size_t n = injected.size < capacity ? injected.size : capacity;
        std::memcpy(buffer, injected.data, n);
        std::memcpy(address, &injected.source.raw, sizeof(sockaddr_in6));
        *length = sizeof(sockaddr_in6);
        return ssize_t(n);
    };
    auto lookup = [](const std::string&, uint16_t port, const addrinfo&) {
        return std::vector<ZVUDPAddress>{udpAddressFromIPv4({htonl(0x7F000001), port})};
    };
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto", read, {}, lookup);
    host->configure("127.0.0.1", 4000, kKey, 1);
    return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<ZVSecureDatagramTransport> host = makeHost();
    if (size < 1) return 0;
    uint8_t mode = data[0];
    ZVByteView rest(data + 1, size - 1);

    // Bit 0: from the configured peer or a stranger; bit 1: a native IPv6 source. Every address is
    // on loopback, so pongs the host answers with never leave the machine.
    if (mode & 2) {
        ZVIPv6Endpoint native{{0xFD, 0x00}, 4000};
        native.address[15] = 1;
        injected.source = udpAddressFromIPv6(native);
    } else {
        injected.source = udpAddressFromIPv4({htonl((mode & 1) ? 0x7F000002 : 0x7F000001), 4000});
    }

    uint8_t sealed[kMaxDatagramBytes];
    if ((mode & 4) && rest.size() >= 9 && rest.size() - 9 <= kMaxDatagramPayload) {
        // Type, send number, payload: a well-formed datagram the tag accepts.
        size_t n = sealDatagramInto(kControllerRole, rest[0], rest.subspan(9), kKey, loadLE64(rest.data() + 1), sealed);
        injected.data = sealed;
        injected.size = n;
    } else {
        injected.data = rest.data();
        injected.size = rest.size();
    }
    try {
        ZVReceivedDatagram datagram = host->receiveDatagram();
        host->answerPing(datagram);
    } catch (const ZVWireError&) {
    }

    // The format functions on their own.
    if (auto header = parseDatagramHeader(rest, kControllerRole)) {
        uint8_t plain[kMaxDatagramPayload];
        (void)openDatagramPayload(rest, *header, kKey, plain);
    }
    return 0;
}
