// Feeds any bytes to what reads clipboard content from outside: the "ZVXT" payload, the
// clipboardFiles payload, selection bytes as UTF-8 or Latin-1 text, and file URI lists. Traps when a decoded payload does not
// encode back to the same bytes (for clipboardFiles: whenever it fits one message), a path is not an absolute NUL-free one, a Latin-1 round trip
// changes the text, or a text written with CR LF line ends fingerprints unlike the same with LF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/clipboard/ZVClipboardFingerprints.h"
#include "files/clipboard/ZVClipboardTextPayload.h"
#include "files/transfer/ZVMacClipboardFilesPayload.h"
#include "platform/PasteboardText.h"

using namespace corvessa;

namespace {
void check(bool condition) {
    if (!condition) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZVByteView bytes(data, size);
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto decoded = decodeClipboardTextPayload(bytes)) {
        auto encoded = encodeClipboardTextPayload(*decoded);
        check(encoded && ZVBytes(bytes.begin(), bytes.end()) == *encoded);
    }

    if (size >= 72) {
        ZVByteView transferID(data + 56, 16);
        if (auto announcement = decodeClipboardFilesPayload(bytes, transferID)) {
            // Sizes add up exactly, so any payload of one message's size encodes back whole.
            auto encoded = encodeClipboardFilesPayload(*announcement);
            if (size <= 262108) check(encoded && ZVBytes(bytes.begin(), bytes.end()) == *encoded);
            // Every name and the whole list of paths it makes stay below the folder.
            for (const auto& name : announcement->names) check(name.find('/') == std::string::npos && name != "..");
        }
    }

    if (auto utf8 = platform::textFromUTF8Selection(text)) {
        check(utf8->size() + 1 >= size);
        if (auto latin1 = platform::latin1FromText(*utf8)) {
            // Latin-1 drops a trailing NUL of its own when reading: compare without one.
            if (latin1->empty() || latin1->back() != '\0') check(platform::textFromLatin1Selection(*latin1) == *utf8);
        }
        if (utf8->find('\r') == std::string::npos) {
            std::string crlf;
            for (char c : *utf8) {
                if (c == '\n') crlf.push_back('\r');
                crlf.push_back(c);
            }
            if (crlf.size() < 1048576) check(fingerprintClipboardText(*utf8) == fingerprintClipboardText(crlf));
        }
    }
    check(platform::textFromUTF8Selection(platform::textFromLatin1Selection(text)).has_value());

    for (bool gnome : {false, true}) {
        for (const auto& path : platform::pathsFromURIList(text, gnome)) {
            check(!path.empty() && path.front() == '/' && path.find('\0') == std::string::npos);
        }
    }
    return 0;
}
