#pragma once
// How the panel's tables word an entry: sizes in decimal units, the modification time in the
// locale's short date and time, the type column, and the type identifier of a promised item.
#include <cstdint>
#include <string>

#include "files/storage/ZVMacFileRecords.h"

namespace corvessa {

// "Zero KB", "1 byte", "N bytes" below 1000, whole KB, MB with one decimal, GB and above with two.
std::string fileSizeText(uint64_t bytes);

// The short date and time of a Windows file time in the given ICU locale and time zone (empty
// names: the process's current ones); empty at or before 1970-01-01 00:00:00 UTC.
std::string modifiedTimeText(uint64_t modifiedTime, const std::string& locale = {}, const std::string& timeZone = {});

// The path extension in upper case, empty without one.
std::string fileTypeText(const std::string& name);

// The text of an entry in the column "name", "size", "type" or "modified"; empty for others.
std::string cellText(const ZVMacFileEntry& entry, const std::string& column);

}  // namespace corvessa
