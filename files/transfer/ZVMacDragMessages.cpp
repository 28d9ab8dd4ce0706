#include "files/transfer/ZVMacDragMessages.h"

#include <cctype>
#include <string>

#include "common/LittleEndian.h"
#include "files/storage/ZVRootedPaths.h"

namespace corvessa {

ZVBytes encodeDragResultPayload(bool success, ZVFileReason reason) {
    ZVBytes payload;
    if (success) {
        appendLE32(payload, 0);
        appendLE32(payload, 1);
        appendLE32(payload, 0);
        return payload;
    }
    uint32_t raw = uint32_t(reason);
    if (raw == 0) raw = uint32_t(ZVFileReason::unspecified);
    appendLE32(payload, kDragStatusFailed);
    appendLE32(payload, 0);
    appendLE32(payload, raw);
    return payload;
}

namespace {

bool isWindowsSafeComponent(std::string_view component) {
    if (component.empty()) return false;
    char last = component.back();
    if (last == ' ' || last == '.') return false;
    std::string base(component.substr(0, component.find('.')));
    for (char& c : base) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CLOCK$") return false;
    if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
        base[3] <= '9')
        return false;
    return true;
}

}  // namespace

bool isWindowsSafeRelativePath(std::string_view path) {
    if (!isValidRelativePath(path) || path.find(':') != std::string_view::npos) return false;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        if (!isWindowsSafeComponent(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start)))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace corvessa
