#include "StorageTestSupport.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "files/storage/ZVStorageError.h"

namespace corvessa::testing {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder() : TemporaryFolder("/tmp") {}

TemporaryFolder::TemporaryFolder(const fs::path& base) {
    std::string pattern = ((fs::is_directory(base) ? base : fs::path("/tmp")) / "corvessa-storage-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = fs::canonical(pattern);
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // Tests take permissions away; give them back so that everything can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

ZVBytes bytesOf(const std::string& text) { return ZVBytes(text.begin(), text.end()); }

std::optional<ZVRootedIdentity> identityOf(const fs::path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return ZVRootedIdentity::fromStat(status);
}

unsigned permissionsOf(const fs::path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) return 0xFFFF;
    return status.st_mode & 07777;
}

std::vector<std::string> treeOf(const fs::path& folder) {
    std::vector<std::string> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        std::string relative = fs::relative(it->path(), folder).string();
        if (it->is_directory() && !it->is_symlink()) relative += "/";
        entries.push_back(relative);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::optional<int> posixErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ZVPosixError& error) {
        return error.code();
    }
    return std::nullopt;
}

}  // namespace corvessa::testing
