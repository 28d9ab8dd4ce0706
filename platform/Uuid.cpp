#include "platform/Uuid.h"

#include <uuid/uuid.h>

namespace corvessa::platform {

UuidBytes newUuid() {
    UuidBytes bytes{};
    uuid_generate_random(bytes.data());
    return bytes;
}

std::string uuidText(const UuidBytes& uuid) {
    char text[37] = {};
    uuid_unparse_upper(uuid.data(), text);
    return std::string(text, 36);
}

std::string newUuidText() { return uuidText(newUuid()); }

std::optional<UuidBytes> parseUuid(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    char buffer[37] = {};
    for (size_t i = 0; i < 36; ++i) {
        if (text[i] == '\0') return std::nullopt;
        buffer[i] = text[i];
    }
    UuidBytes bytes{};
    if (uuid_parse(buffer, bytes.data()) != 0) return std::nullopt;
    return bytes;
}

}  // namespace corvessa::platform
