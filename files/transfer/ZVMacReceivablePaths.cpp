#include "files/transfer/ZVMacReceivablePaths.h"

#include <unistd.h>

#include "files/storage/ZVRootedPaths.h"

namespace corvessa {

namespace {

// The longest name the destination's file system takes; 255 where it does not say.
size_t longestName(std::string_view destination) {
    long limit = ::pathconf(std::string(destination).c_str(), _PC_NAME_MAX);
    return limit > 0 ? size_t(limit) : 255;
}

}  // namespace

bool isReceivablePath(std::string_view stagingFolder, std::string_view destination, std::string_view transactionName,
                      std::string_view relativePath, bool directory) {
    // A folder must leave room for a file staged inside it.
    const std::string staged = directory ? stagedFilePath(std::string(relativePath) + "/x") : stagedFilePath(relativePath);
    if (!isValidRelativePath(staged)) return false;
    auto below = [](std::string_view folder, std::string_view path) {
        return std::string(folder) + (folder == "/" ? "" : "/") + std::string(path);
    };
    if (!isValidLocalAbsolutePath(below(stagingFolder, staged))) return false;
    if (!isValidLocalAbsolutePath(below(destination, relativePath))) return false;
    // Prepared there before it is moved into place.
    if (!isValidLocalAbsolutePath(below(below(destination, transactionName), "prepared/" + std::string(relativePath))))
        return false;
    const size_t limit = longestName(destination);
    size_t start = 0;
    while (start <= relativePath.size()) {
        size_t slash = relativePath.find('/', start);
        if (slash == std::string_view::npos) slash = relativePath.size();
        if (slash - start > limit) return false;
        start = slash + 1;
    }
    return true;
}

}  // namespace corvessa
