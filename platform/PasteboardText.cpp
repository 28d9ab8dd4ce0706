#include "platform/PasteboardText.h"

#include <cctype>

#include <glib.h>

#include "platform/Collation.h"

namespace corvessa::platform {

namespace {

std::string_view withoutTrailingNul(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    return bytes;
}

std::optional<std::string> localPathFromURI(std::string_view uri) {
    constexpr std::string_view scheme = "file:";
    if (uri.size() < scheme.size()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return std::nullopt;
    }
    uri.remove_prefix(scheme.size());
    if (uri.starts_with("//")) {
        uri.remove_prefix(2);
        size_t slash = uri.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        std::string_view host = uri.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::nullopt;
        uri.remove_prefix(slash);
    }
    if (!uri.starts_with('/')) return std::nullopt;
    uri = uri.substr(0, uri.find_first_of("?#"));
    // GLib refuses a broken escape and an escaped NUL.
    char* unescaped = g_uri_unescape_segment(uri.data(), uri.data() + uri.size(), nullptr);
    if (!unescaped) return std::nullopt;
    std::string path(unescaped);
    g_free(unescaped);
    if (path.find('\0') != std::string::npos || !isValidUTF8(path)) return std::nullopt;
    return path;
}

}  // namespace

std::optional<std::string> textFromUTF8Selection(std::string_view bytes) {
    bytes = withoutTrailingNul(bytes);
    if (!isValidUTF8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::string textFromLatin1Selection(std::string_view bytes) {
    bytes = withoutTrailingNul(bytes);
    // Every byte is a Latin-1 character, so the conversion cannot fail short of memory.
    gsize written = 0;
    gchar* converted = g_convert(bytes.data(), gssize(bytes.size()), "UTF-8", "ISO-8859-1", nullptr, &written,
                                 nullptr);
    if (!converted) return {};
    std::string text(converted, written);
    g_free(converted);
    return text;
}

std::optional<std::string> latin1FromText(std::string_view text) {
    if (!isValidUTF8(text)) return std::nullopt;
    // Refused whole when a character lies outside Latin-1: a partial STRING would misquote the text.
    gsize written = 0;
    gchar* converted = g_convert(text.data(), gssize(text.size()), "ISO-8859-1", "UTF-8", nullptr, &written,
                                 nullptr);
    if (!converted) return std::nullopt;
    std::string out(converted, written);
    g_free(converted);
    return out;
}

std::vector<std::string> pathsFromURIList(std::string_view list, bool gnomeCopiedFiles) {
    std::vector<std::string> paths;
    bool first = true;
    while (!list.empty()) {
        size_t end = list.find('\n');
        std::string_view line = list.substr(0, end);
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\0') line.remove_suffix(1);
        bool header = gnomeCopiedFiles && first && (line == "copy" || line == "cut");
        first = false;
        if (header || line.empty() || line.front() == '#') continue;
        if (auto path = localPathFromURI(line)) paths.push_back(std::move(*path));
    }
    return paths;
}

std::string uriListFromPaths(const std::vector<std::string>& paths, bool gnomeCopiedFiles) {
    std::string list = gnomeCopiedFiles ? "copy" : "";
    for (const auto& path : paths) {
        if (gnomeCopiedFiles) list += "\n";
        list += "file://";
        // Everything but the unreserved characters and "/" is escaped, UTF-8 bytes included.
        char* escaped = g_uri_escape_string(path.c_str(), "/", FALSE);
        list += escaped;
        g_free(escaped);
        if (!gnomeCopiedFiles) list += "\r\n";
    }
    return list;
}

}  // namespace corvessa::platform
