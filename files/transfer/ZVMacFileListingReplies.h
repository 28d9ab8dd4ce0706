#pragma once
// The peer's answers to this side's browsing requests, read into the shared records. Nothing in
// the payload is trusted: every length must fit exactly, every text must be UTF-8, every path a
// well-formed peer path, and each listed name is joined onto its folder with the peer's own
// separator. A payload that fails any check reads as nothing, except a listed name that cannot
// be shown or joined here: that entry is left out and its name kept in the page's leftOutNames.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"
#include "files/storage/ZVMacFileRecords.h"

namespace corvessa {

std::optional<std::vector<ZVMacFileRoot>> decodeRootsPage(ZVByteView payload);
// A listPage, or with isListError a listError (a page without entries and a trailing reason).
std::optional<ZVMacFilePage> decodeListPage(ZVByteView payload, bool isListError);
// The name below a folder of the peer; none for a bad folder or a name that is empty, "." or
// "..", or holds a control byte, "/" or "\".
std::optional<std::string> joinRemotePath(std::string_view name, std::string_view folder);

}  // namespace corvessa
