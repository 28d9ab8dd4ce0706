#include "client/app/ZVOverlayLists.h"

#include <charconv>
#include <optional>

#include "client/app/ZVI18n.h"

namespace corvessa {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator, bool keepEmpty) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (keepEmpty || !piece.empty()) pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

template <typename Number>
std::optional<Number> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

ZVDisplayMenu parseDisplayMenu(std::string_view text) {
    ZVDisplayMenu menu;
    auto elements = split(text, ';', false);
    for (size_t element = 1; element < elements.size(); ++element) {
        auto fields = split(elements[element], '|', true);
        if (fields.size() < 8) continue;
        auto index = decimal<int64_t>(fields[0]);
        if (!index) continue;
        auto number = [&](size_t field) { return std::to_string(decimal<int64_t>(fields[field]).value_or(0)); };
        std::string name(fields[1]);
        if (name.empty()) name = ZVI18n::localizedText("overlay.remoteDisplay");
        std::string title = ZVI18n::localizedText("settings.display") + " " + std::to_string(*index + 1) + " - " + name +
                            " - " + number(4) + " x " + number(5) + " @ " + number(6) + " Hz";
        bool primary = decimal<int64_t>(fields[7]) == 1;
        if (primary) {
            title += " - " + ZVI18n::localizedText("overlay.primary");
            menu.primary = menu.displays.size();
        }
        menu.displays.emplace_back(*index, std::move(title));
    }
    return menu;
}

std::vector<std::pair<uint32_t, std::string>> parseGuestList(std::string_view text) {
    std::vector<std::pair<uint32_t, std::string>> guests;
    auto elements = split(text, ';', false);
    for (size_t element = 1; element < elements.size(); ++element) {
        auto fields = split(elements[element], '|', true);
        if (fields.size() < 3) continue;
        auto id = decimal<uint32_t>(fields[0]);
        if (!id || *id == 0 || decimal<int64_t>(fields[2]) == 1) continue;
        std::string name(fields[1]);
        guests.emplace_back(*id, name.empty() ? "Connected device" : name);
    }
    return guests;
}

}  // namespace corvessa
