#include "peerlink/ZVEndpointText.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "peerlink/ZVSocketAddress.h"

namespace corvessa {

std::optional<ZVIPv4Endpoint> parseIPv4Endpoint(std::string_view text, int64_t port) {
    if (port < 1 || port > 65535 || text.size() > 15) return std::nullopt;
    size_t parts = 0;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        ++parts;
        if (part.empty() || part.size() > 3) return std::nullopt;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        if (part.size() > 1 && part[0] == '0') return std::nullopt;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    char buffer[16] = {};
    std::memcpy(buffer, text.data(), text.size());
    in_addr address{};
    if (inet_pton(AF_INET, buffer, &address) != 1) return std::nullopt;
    uint8_t first = reinterpret_cast<const uint8_t*>(&address.s_addr)[0];
    if (first < 1 || first > 223) return std::nullopt;
    return ZVIPv4Endpoint{address.s_addr, uint16_t(port)};
}

std::optional<ZVIPv6Endpoint> parseIPv6Endpoint(std::string_view text, int64_t port) {
    if (port < 1 || port > 65535 || text.size() > 45 || text.find('%') != std::string_view::npos) return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    char buffer[46] = {};
    std::memcpy(buffer, text.data(), text.size());
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(uint16_t(port));
    if (inet_pton(AF_INET6, buffer, &address.sin6_addr) != 1) return std::nullopt;
    return nativeIPv6Endpoint(AF_INET6, address.sin6_port, address.sin6_addr.s6_addr, 0);
}

std::string ipv4AddressText(uint32_t address) {
    char buffer[16] = {};
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, buffer, sizeof buffer);
    return buffer;
}

std::optional<std::string> ipv6AddressText(const uint8_t* address16) {
    char buffer[46] = {};
    in6_addr in{};
    std::memcpy(in.s6_addr, address16, 16);
    if (!inet_ntop(AF_INET6, &in, buffer, sizeof buffer)) return std::nullopt;
    return std::string(buffer);
}

std::string stringFromCString(ZVByteView bytes) {
    size_t end = 0;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    // Repair: every byte that does not start a well-formed UTF-8 sequence becomes U+FFFD.
    std::string out;
    size_t i = 0;
    while (i < end) {
        uint8_t c = bytes[i];
        size_t width = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                     : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        bool ok = width > 0 && i + width <= end;
        for (size_t k = 1; ok && k < width; ++k) ok = (bytes[i + k] & 0xC0) == 0x80;
        if (ok && width == 3) {
            uint8_t d = bytes[i + 1];
            ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d > 0x9F);
        } else if (ok && width == 4) {
            uint8_t d = bytes[i + 1];
            ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d > 0x8F);
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), width);
            i += width;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace corvessa
