// The text forms the parent hands over (endpoints, keys, hexadecimal payloads) and the socket
// address conversions a received source goes through.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/Hex.h"
#include "peerlink/ZVEndpointText.h"
#include "peerlink/ZVSocketAddress.h"
#include "peerlink/ZVUDPAddressBook.h"

using namespace corvessa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    int64_t port = size > 0 ? int64_t(data[0]) * 257 : 0;
    if (auto v4 = parseIPv4Endpoint(text, port)) {
        if (ipv4AddressText(v4->address) != text) __builtin_trap();  // strict form prints back the same
    }
    if (auto v6 = parseIPv6Endpoint(text, port)) {
        if (!ipv6AddressText(v6->address.data())) __builtin_trap();
    }
    (void)decodeHexSubstring(text);
    (void)decodeSessionKeyHex(text);
    (void)stringFromCString(ZVByteView(data, size));

    if (size >= 18) {
        ZVUDPAddress address;
        address.raw.sin6_family = AF_INET6;
        std::memcpy(&address.raw.sin6_port, data, 2);
        std::memcpy(address.raw.sin6_addr.s6_addr, data + 2, 16);
        (void)nativeIPv6Endpoint(address);
        (void)ipv4EndpointFromMapped(address);
        uint32_t expected;
        std::memcpy(&expected, data + 14, 4);
        if (auto prefix = discoverNAT64Prefix(address, expected)) {
            auto endpoint = ipv4EndpointFromNAT64(address, *prefix);
            if (!endpoint || endpoint->address != expected) __builtin_trap();
        }
        static ZVUDPAddressBook book;
        (void)book.identifySource(address, {});
    }
    return 0;
}
