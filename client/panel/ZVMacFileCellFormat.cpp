#include "client/panel/ZVMacFileCellFormat.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

namespace corvessa {

namespace {

constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;

std::string decimal(double value, int decimals, const char* unit) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f %s", decimals, value, unit);
    return buffer;
}

std::string extensionOf(const std::string& name) {
    auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot + 1);
}

}  // namespace

std::string fileSizeText(uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    double kilobytes = std::round(double(bytes) / 1e3);
    if (kilobytes < 1000) return decimal(kilobytes, 0, "KB");
    double megabytes = std::round(double(bytes) / 1e5) / 10;
    if (megabytes < 1000) return decimal(megabytes, 1, "MB");
    static const std::array<const char*, 4> units{"GB", "TB", "PB", "EB"};
    double scale = 1e9;
    for (size_t i = 0; i < units.size(); ++i) {
        double value = std::round(double(bytes) / scale * 100) / 100;
        if (value < 1000 || i + 1 == units.size()) return decimal(value, 2, units[i]);
        scale *= 1000;
    }
    return {};
}

std::string modifiedTimeText(uint64_t modifiedTime, const std::string& locale, const std::string& timeZone) {
    if (modifiedTime <= kUnixEpochFileTime) return {};
    double milliseconds = double((modifiedTime - kUnixEpochFileTime) / 10'000);
    icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kShort, where));
    if (!format) return {};
    if (!timeZone.empty()) {
        format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    }
    icu::UnicodeString text;
    format->format(milliseconds, text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

std::string fileTypeText(const std::string& name) {
    std::string extension = extensionOf(name);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return extension;
}

std::string cellText(const ZVMacFileEntry& entry, const std::string& column) {
    if (column == "name") return entry.directory ? "\xF0\x9F\x93\x81  " + entry.name : entry.name;
    if (column == "size") return entry.directory ? std::string() : fileSizeText(entry.size);
    if (column == "type") return entry.directory ? std::string("Folder") : fileTypeText(entry.name);
    if (column == "modified") return modifiedTimeText(entry.modifiedTime);
    return {};
}

}  // namespace corvessa
