#pragma once
// Whether this side can make an offered item where a transfer puts it: in staging (a file under
// its staged name, a folder so that a file can still be staged in it), in the commit's work
// folder beside the destination, and at the destination itself. A tree too deep or too long for
// this file system or for this side's own path limits is refused at its manifest, before the
// sender is told yes.
#include <string>
#include <string_view>

namespace corvessa {

// stagingFolder: the transfer's staging folder; destination: the folder the items go to;
// transactionName: the name of the commit's work folder inside the destination.
bool isReceivablePath(std::string_view stagingFolder, std::string_view destination, std::string_view transactionName,
                      std::string_view relativePath, bool directory);

}  // namespace corvessa
