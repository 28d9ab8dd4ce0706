#pragma once
// Path rules of the file panel: comparing two local folders, the comparable form of a host path,
// the parent of a path in POSIX or drive-letter form, and the quick folders shown on the local
// pane before the first listing arrives, and where the items of a drag out go.
#include <optional>
#include <string>
#include <vector>

#include "files/storage/ZVMacFileRecords.h"

namespace corvessa {

// True when both name the same folder once dot components and symbolic links are resolved;
// false when either is empty.
bool sameLocalPath(const std::string& a, const std::string& b);

// The host path without trailing separators (a drive root keeps its "\"); drive-style paths use
// "\" and lower case. Nothing for the empty path.
std::optional<std::string> normalizedRemotePath(const std::string& path);

// The parent folder; nothing for "/", a drive root, or a drive-style path without a separator.
std::optional<std::string> parentPath(const std::string& path);

// "Applications", "Library", "System" and "Users" below the path, listed whether or not they
// exist; none for a path that does not begin with "/".
std::vector<ZVMacFileEntry> quickFolderEntries(const std::string& path);

// The folder a typed path names: "~" is the home folder and "~/x" is x below it, joined with the
// home's own separator ("\" for a drive-style home); nothing for those when the home is not known
// (empty). Any other text is taken as it is.
std::optional<std::string> pathFromHome(const std::string& typed, const std::string& home);

// The roots pop-up item for a path: the longest ready root holding it (for the host, a root
// holding a backslash holds the paths below it after one), else for the host the ready root "/", else
// the first ready root; -1 when none is ready.
int chooseRootItem(const std::vector<ZVMacFileRoot>& roots, const std::string& path, bool remote);

// Where each item of a drag of promises goes once the target named `path` for the first of them:
// one item goes to exactly that path; several go beside it, each under its own name (the path
// with its last component replaced). Several items and a path without "/" give the bare names,
// which no promise takes.
std::vector<std::string> promiseDestinations(const std::string& path, const std::vector<std::string>& names);

}  // namespace corvessa
