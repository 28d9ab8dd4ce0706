#pragma once
// How clipboard bytes on the X server become text and paths, and back: the encodings owners
// offer (UTF-8, Latin-1) and the file lists of "text/uri-list" and "x-special/gnome-copied-files".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa::platform {

// UTF-8 selection bytes as text: one trailing NUL dropped; none when not valid UTF-8.
std::optional<std::string> textFromUTF8Selection(std::string_view bytes);
// Latin-1 (STRING) selection bytes as UTF-8 text, one trailing NUL dropped.
std::string textFromLatin1Selection(std::string_view bytes);
// The text in Latin-1, or none when a character lies beyond U+00FF (or the text is not UTF-8).
std::optional<std::string> latin1FromText(std::string_view text);

// The local paths of a URI list, in order: only "file:" URIs naming this machine (no host or
// "localhost"), percent-decoded. The GNOME list starts with a "copy" or "cut" line.
std::vector<std::string> pathsFromURIList(std::string_view list, bool gnomeCopiedFiles);
// Local paths as a URI list of percent-encoded "file://" URIs: for "text/uri-list" each line
// ends in CRLF; the GNOME list is "copy" and then one URI a line.
std::string uriListFromPaths(const std::vector<std::string>& paths, bool gnomeCopiedFiles);

}  // namespace corvessa::platform
