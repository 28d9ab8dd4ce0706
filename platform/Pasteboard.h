#pragma once
// The general pasteboard as the clipboard exchange uses it: a change count that rises whenever
// another owner takes the clipboard (or this process writes it), the types on offer, the file
// paths and plain text it holds, and writing plain text. Two backings: the X server's CLIPBOARD
// selection, served and read on a thread of its own, and an in-memory pasteboard for tests.
//
// Readings the owner never answered give `unanswered`; the caller treats such content as
// something it must not send.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvessa::platform {

enum class PasteboardReadStatus { value, none, tooLong, unanswered };

template <typename T>
struct PasteboardRead {
    PasteboardReadStatus status = PasteboardReadStatus::none;
    T value{};
};

class Pasteboard {
public:
    // The largest plain text a reading gives whole; longer text reads as `tooLong`.
    static constexpr size_t maximumTextBytes = 1048576;

    virtual ~Pasteboard() = default;

    virtual int64_t changeCount() = 0;
    // The type names on offer (X target names).
    virtual PasteboardRead<std::vector<std::string>> types() = 0;
    // Paths of the local files on offer, in order; `none` when there are none.
    virtual PasteboardRead<std::vector<std::string>> filePaths() = 0;
    // The plain text on offer as UTF-8; `none` when there is none or it is not valid text.
    virtual PasteboardRead<std::string> string() = 0;

    // Drops whatever this process offered; the next write replaces the owner's content.
    virtual void clearContents() = 0;
    // Offers text as the clipboard's content; false when it could not be taken over.
    virtual bool setString(const std::string& text) = 0;
    // Offers local files, in order, as the clipboard's content ("text/uri-list" and
    // "x-special/gnome-copied-files" on X); false when it could not be taken over.
    virtual bool writeFilePaths(const std::vector<std::string>& paths) = 0;
};

// The pasteboard of the X display named by $DISPLAY, made on first use and kept for the
// process; a pasteboard that holds nothing and refuses writes when there is no display.
std::shared_ptr<Pasteboard> generalPasteboard();
// Replaces the process's general pasteboard (tests that run a program's parts in process).
void setGeneralPasteboard(std::shared_ptr<Pasteboard> pasteboard);

// A new connection of its own to the X display named by $DISPLAY; none when it cannot be opened.
// When the server goes away and comes back, the next use after it returns connects again.
std::shared_ptr<Pasteboard> makeX11Pasteboard();

}  // namespace corvessa::platform
