#pragma once
// Real folders in a temporary directory for the storage tests, and small helpers around them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/Bytes.h"
#include "files/storage/ZVRootedIdentity.h"

namespace corvessa::testing {

// A fresh folder under /tmp, resolved through links, removed with everything in it at the end.
class TemporaryFolder {
public:
    TemporaryFolder();
    // Under base instead of /tmp (falls back to /tmp when base is missing).
    explicit TemporaryFolder(const std::filesystem::path& base);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& text);
std::string readFile(const std::filesystem::path& path);
ZVBytes bytesOf(const std::string& text);
// The entry's identity without following links; none when it does not exist.
std::optional<ZVRootedIdentity> identityOf(const std::filesystem::path& path);
unsigned permissionsOf(const std::filesystem::path& path);
// Every entry below the folder, as relative paths, sorted (folders end with "/").
std::vector<std::string> treeOf(const std::filesystem::path& folder);

// The macOS error number of the ZVPosixError that action throws; none when it throws none.
std::optional<int> posixErrorOf(const std::function<void()>& action);

}  // namespace corvessa::testing
