#pragma once
// The controller's text catalogue: every text it shows, looked up by a dotted key, in English
// (the start-up language) or Simplified Chinese as the parent chooses with "ZV_LANGUAGE".
#include <map>
#include <string>
#include <string_view>

namespace corvessa {

class ZVI18n {
public:
    enum class Language { english = 0, simplifiedChinese = 1 };
    // Placeholder name (without braces) to the text that replaces it.
    using Arguments = std::map<std::string, std::string>;

    // The text of the key in the current language, falling back to English, else empty; every
    // "{name}" of the arguments is replaced, placeholders without an argument stay visible.
    static std::string localizedText(std::string_view key, const Arguments& arguments = {});

    // "en-US" or "zh-CN" selects the language (true); anything else leaves it unchanged (false).
    static bool selectLocale(std::string_view locale);
    static Language currentLanguage();
    // "zh-CN" while Chinese is selected, else "en-US".
    static std::string currentLocale();
    static size_t keyCount();

    ZVI18n() = delete;
};

}  // namespace corvessa
