#pragma once
// Text checks for paths that come from the peer or the parent application, and the split of a
// relative path into the single components the rooted layer opens one at a time.
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

// The components of a relative path. Throws ZVPosixError EINVAL unless every "/"-separated
// piece is non-empty, not "." or "..", free of zero bytes and at most 255 bytes.
std::vector<std::string> splitRootedPathComponents(std::string_view path);
// The one component a single-name operation takes; EINVAL for anything else.
std::string singleRootedComponent(std::string_view name);

// 1 to 4095 bytes, beginning with "/", no byte below 0x20.
bool isValidLocalAbsolutePath(std::string_view text);
// A path on the peer: POSIX ("/..."), drive ("C:\..." or "C:/...") or UNC ("\\server\share...").
bool isValidRemotePath(std::string_view text);
// 1 to 1024 bytes below a root: no leading or trailing "/", no backslash, no byte below 0x20,
// and no empty, "." or ".." component.
bool isValidRelativePath(std::string_view text);
// Textual: the path equals the root or lies below it; the root "/" holds every absolute path.
bool isPathWithinRoot(std::string_view path, std::string_view root);
bool containsControlByte(std::string_view text);
// Where a received file's bytes wait in staging: the entry's folders, then a name of fixed
// length made from its own (its digest's first 20 bytes in hex, then ".part"), so that a name
// as long as a file system takes can be staged too.
std::string stagedFilePath(std::string_view relativePath);

}  // namespace corvessa
