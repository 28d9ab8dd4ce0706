#include "FilePanelPictures.h"

#include <sys/stat.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "platform/Text.h"
#include "support/SessionStandIn.h"

namespace corvessa::testing {

namespace {

using platform::Color;
using platform::Font;
using platform::FontWeight;

// Where the panel draws, in its 1180 x 720 window (pixels from the top-left corner): the panes at
// x 12 and 664, their titles 10 in, their tables 10 in under a 24-pixel header, rows 20 high from
// y 113 with the names 5 in; the status line 7 above the bottom, 20 high.
constexpr int kRowsTop = 113;
constexpr int kRowHeight = 20;
// A likeness above this (PSNR in dB) is the expected text; unrelated pixels stay well under.
constexpr double kShows = 25;
int paneX(bool remote) { return remote ? 664 : 12; }
const Color kContent = Color::rgb8(246, 246, 246);
const Color kPane = Color::rgb8(236, 236, 236);

// The likeness of a text drawn from the left edge of a box `height` high at (x, y).
double leftAligned(const RgbImage& shot, int x, int y, int height, const std::string& text, const Font& font,
                   const Color& colour, const Color& background) {
    int width = int(platform::textSize(text, font).width);
    return textLikeness(shot, x, y, width, height, text, font, colour, background);
}

// Row `row`'s name cell shows `name` (unselected: white or the alternate grey).
double rowLikeness(const RgbImage& shot, bool remote, int row, const std::string& name) {
    Color background = row % 2 == 1 ? Color::rgb8(244, 245, 245) : Color{1, 1, 1, 1};
    return leftAligned(shot, paneX(remote) + 10 + 5, kRowsTop + kRowHeight * row, kRowHeight, name, Font::system(13),
                       Color{0, 0, 0, 1}, background);
}

// Whether row `row` is drawn selected: the selection's blue (the table has the keyboard in the
// active window) or its grey (it has not) at the row's left edge.
bool rowSelected(const RgbImage& shot, bool remote, int row) {
    const uint8_t* pixel = shot.at(paneX(remote) + 10 + 2, kRowsTop + kRowHeight * row + kRowHeight / 2);
    auto near = [&](int r, int g, int b) {
        return std::abs(pixel[0] - r) <= 6 && std::abs(pixel[1] - g) <= 6 && std::abs(pixel[2] - b) <= 6;
    };
    return near(10, 100, 220) || near(210, 210, 210);
}

// A row's name cell with nothing drawn: every pixel the row's background.
bool rowBlank(const RgbImage& shot, bool remote, int row) {
    int background = row % 2 == 1 ? 244 : 255;
    for (int y = kRowsTop + kRowHeight * row + 2; y < kRowsTop + kRowHeight * (row + 1) - 2; ++y) {
        for (int x = paneX(remote) + 10 + 5; x < paneX(remote) + 10 + 240; ++x) {
            if (std::abs(int(shot.at(x, y)[1]) - background) > 6) return false;
        }
    }
    return true;
}

// The path field shows `path`: the field (188 wide at x 306 of its pane, 59 from the window's
// top, 24 high) draws it 4 in from its left, or, when longer, scrolled so that its end stands 4 in
// from its right.
double pathLikeness(const RgbImage& shot, bool remote, const std::string& path) {
    const Font font = Font::monospaced(12);
    constexpr int kRoom = 188 - 2 * 4;
    const int left = paneX(remote) + 306 + 4;
    if (platform::textSize(path, font).width <= kRoom) {
        return leftAligned(shot, left, 59, 24, path, font, Color{0, 0, 0, 1}, Color{1, 1, 1, 1});
    }
    return endOfTextLikeness(shot, left + kRoom, kRoom, 59, 24, path, font, Color{0, 0, 0, 1}, Color{1, 1, 1, 1});
}

double statusLikeness(const RgbImage& shot, const std::string& text) {
    return leftAligned(shot, 12, 720 - 7 - 20, 20, text, Font::system(13), Color{0, 0, 0, 0.5}, kContent);
}

// Nothing drawn on the status line: every pixel the content's background.
bool statusBlank(const RgbImage& shot) {
    for (int y = 720 - 7 - 20; y < 720 - 7; ++y) {
        for (int x = 12; x < 1168; ++x) {
            const uint8_t* pixel = shot.at(x, y);
            for (int c = 0; c < 3; ++c) {
                if (std::abs(int(pixel[c]) - 246) > 6) return false;
            }
        }
    }
    return true;
}

// A file's modification time in the short date and time of the default locale, as ICU words it.
std::string shortDateTime(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return {};
    UDate at = double(status.st_mtim.tv_sec) * 1000 + double(status.st_mtim.tv_nsec / 1'000'000);
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kShort, icu::DateFormat::kShort, icu::Locale::getDefault()));
    if (!format) return {};
    icu::UnicodeString text;
    format->format(at, text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

// Collects what a picture does not show.
class Faults {
public:
    void likeness(double value, const std::string& what) {
        if (value > kShows) return;
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.1f", value);
        faults_.push_back(what + ": likeness " + figure + " dB, needs more than 25");
    }
    void unlike(double value, const std::string& what) {
        if (value < 20) return;
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.1f", value);
        faults_.push_back(what + " is shown: likeness " + figure + " dB, needs less than 20");
    }
    void check(bool holds, const std::string& what) {
        if (!holds) faults_.push_back(what);
    }
    std::vector<std::string> take() { return std::move(faults_); }

private:
    std::vector<std::string> faults_;
};

struct Row {
    bool remote;
    int row;
    std::string name;
};

std::string rowName(bool remote, int row) { return std::string(remote ? "remote" : "local") + " row " + std::to_string(row); }

// Rows that show names, rows with nothing drawn, and the status line's text (empty: nothing);
// with statusEnds, nothing is drawn after that text.
struct Listing {
    std::vector<Row> rows;
    std::optional<std::string> statusText;  // none: not judged
    std::vector<int> blankRemoteRows = {};
    std::string localPath = {};  // what the path fields show; empty: not judged
    std::string remotePath = {};
    bool statusEnds = false;
};

// Nothing drawn on the status line after a text drawn from its left edge.
bool statusBlankAfter(const RgbImage& shot, const std::string& text) {
    int from = 12 + int(platform::textSize(text, Font::system(13)).width) + 8;
    for (int y = 720 - 7 - 20; y < 720 - 7; ++y) {
        for (int x = from; x < 1168; ++x) {
            const uint8_t* pixel = shot.at(x, y);
            for (int c = 0; c < 3; ++c) {
                if (std::abs(int(pixel[c]) - 246) > 6) return false;
            }
        }
    }
    return true;
}

const std::string kFolder = "\xF0\x9F\x93\x81  ";  // folders' names follow a folder glyph

// Where a home is once its links are resolved, as the panel names the folders it opens.
std::string resolvedHome(const std::string& home) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(home, error);
    return error ? home : resolved.string();
}

std::map<std::string, Listing> listings(const PanelHomes& homes) {
    const std::string host = resolvedHome(homes.host);
    const std::string controller = resolvedHome(homes.controller);
    const std::string gone = "The file or folder no longer exists";
    return {
        // Through a link the host lists its folder: its rows, under the folder's own path.
        {"typed-link", {{{true, 0, kFolder + "Sub"}, {true, 1, "other.bin"}, {true, 2, "remote.bin"}}, "", {}, "",
                        host + "/Inbox"}},
        {"typed", {{{false, 0, kFolder + "Deep"}, {false, 1, "a.bin"}, {false, 2, "b.bin"},
                    {true, 0, kFolder + "Sub"}, {true, 1, "other.bin"}, {true, 2, "remote.bin"}}, ""}},
        // Return opens the folder row, Backspace goes up, Tab reaches the remote table.
        {"keys-opened", {{{false, 0, "deep.txt"}}, ""}},
        {"keys-remote-opened", {{{true, 0, "sub.txt"}}, ""}},
        {"keys-back", {{{false, 0, kFolder + "Deep"}, {false, 1, "a.bin"}, {true, 0, kFolder + "Sub"},
                        {true, 1, "other.bin"}}, ""}},
        // The copy arrived and the host's folder was loaded again; the status line still says
        // the copy is whole, each way.
        {"copied", {{{true, 0, kFolder + "Sub"}, {true, 1, "a.bin"}, {true, 2, "other.bin"}, {true, 3, "remote.bin"}},
                    "\u2192  100%", {}, {}, {}, true}},
        {"moved", {{{false, 0, kFolder + "Deep"}, {false, 3, "remote.bin"}, {true, 1, "a.bin"}, {true, 2, "other.bin"}},
                   "\u2190  100%", {}, {}, {}, true}},
        {"folders", {{{true, 0, kFolder + "RemoteMade"}, {true, 1, kFolder + "Sub"}, {true, 2, "a.bin"}}, ""}},
        // The names the controller cannot show are left out and named; the rest shows.
        {"typed-odd", {{{true, 0, "plain"}}, "Not shown: back\\slash (+1): its name holds a backslash or a line break",
                       {1}}},
        // The copy went on without the name that cannot be sent, which the status names first.
        {"long-refused", {{}, "Not sent: bad\\name: its name holds a backslash or a line break"}},
        // A copy into a folder gone from the host: why, still shown after the reloads that follow.
        {"failed-later", {{}, "\u2192  Failed: The file or folder no longer exists"}},
        {"conflict", {{}, "\u2192  Waiting: dup.txt exists on the remote device"}},
        {"missing", {{}, "Cannot open " + homes.controller + "/Missing: " + gone}},
        // A copy into a disk that filled up after the offer, each way.
        {"full-remote", {{}, "\u2192  Failed: Not enough disk space"}},
        {"full-local", {{}, "\u2190  Failed: Not enough disk space"}},
        // Copies that went without what cannot be sent name it before their finished line, which
        // has no speed; a copy whose bytes are all across says it is being verified.
        {"sent-left-out", {{}, "Not sent: Tree/ln (+1): it is a symbolic link  \u00B7  \u2192  100%", {}, {}, {}, true}},
        {"verifying", {{}, "\u2192  Verifying\u2026", {}, {}, {}, true}},
        {"sent-three",
         {{}, "Not sent: two?lines.txt: its name holds a backslash or a line break  \u00B7  \u2192  100%", {}, {}, {}, true}},
        {"fetched-left-out", {{}, "Not sent: Tree/ln: it is a symbolic link  \u00B7  \u2190  100%", {}, {}, {}, true}},
        {"fetched-empty", {{}, "\u2190  100%", {}, {}, {}, true}},
        // A row clicked while a copy is still being prepared is drawn selected.
        {"preparing", {{{false, 0, "huge.bin"}, {false, 1, "x.bin"}}, "Preparing\u2026", {}, {}, {}, true}},
        // Folders opened through a link on each side ("~/linkdir"), then copies from them.
        {"link-opened", {{{false, 0, "m.bin"}, {true, 0, "r.bin"}}, "", {1}, controller + "/Mine", host + "/Real"}},
        {"link-copied", {{{false, 0, "m.bin"}, {false, 1, "r.bin"}, {true, 0, "m.bin"}},
                         std::nullopt, {2}, controller + "/Mine", host + "/Real"}},
        // Folders typed with a trailing "/".
        {"slash-opened", {{{false, 0, "o.bin"}, {true, 0, "i.bin"}}, "", {1}, controller + "/Outbox", host + "/Inbox"}},
        // "~" and "~/Documents": each side's own home.
        {"home-documents", {{{false, 0, "clientdoc.txt"}, {true, 0, "hostdoc.txt"}}, "", {1},
                            controller + "/Documents", host + "/Documents"}},
        {"home", {{}, "", {}, controller, host}},
        // Copies into a folder deleted while the pane showed it, each way: why, still shown later.
        {"gone-local", {{}, "\u2190  Failed: " + gone}},
        {"gone-remote", {{}, "\u2192  Failed: " + gone}},
        {"mid-remote", {{}, "\u2192  Failed: " + gone}},
        {"mid-local", {{}, "\u2190  Failed: " + gone}},
    };
}

// The selection the keys leave in the local table (Deep, a.bin, b.bin), after b.bin was clicked.
const std::map<std::string, std::vector<bool>>& selections() {
    static const std::map<std::string, std::vector<bool>> all = {
        {"keys-extended", {true, true, false}},      // Up, Shift+Up
        {"keys-end-extended", {false, true, true}},  // End, Shift+Up
        {"keys-page-down", {false, false, true}},    // Home, Page Down (fewer rows than a page)
        {"keys-all", {true, true, true}},            // Page Up, Ctrl+A
        {"keys-typed", {false, true, false}},        // Home, "a"
        {"preparing", {false, false, true}},         // y.bin clicked after the copy of huge.bin
    };
    return all;
}

void judgeListing(const Listing& listing, const RgbImage& shot, Faults& faults) {
    for (const auto& row : listing.rows) {
        faults.likeness(rowLikeness(shot, row.remote, row.row, row.name), rowName(row.remote, row.row) + " \"" + row.name + "\"");
    }
    for (int row : listing.blankRemoteRows) faults.check(rowBlank(shot, true, row), rowName(true, row) + " is not blank");
    for (const auto& [remote, path] : {std::pair{false, listing.localPath}, std::pair{true, listing.remotePath}}) {
        if (path.empty()) continue;
        faults.likeness(pathLikeness(shot, remote, path),
                        std::string(remote ? "the remote" : "the local") + " path field \"" + path + "\"");
    }
    if (!listing.statusText) {
    } else if (listing.statusText->empty()) {
        faults.check(statusBlank(shot), "the status line is not blank");
    } else {
        faults.likeness(statusLikeness(shot, *listing.statusText), "the status line \"" + *listing.statusText + "\"");
        if (listing.statusEnds) {
            faults.check(statusBlankAfter(shot, *listing.statusText),
                         "the status line shows more after \"" + *listing.statusText + "\"");
        }
    }
}

// At the default size the modified column shows a file's whole date and time, and the roots
// pop-up its current root.
void judgeColumns(const RgbImage& shot, const PanelHomes& homes, Faults& faults) {
    std::string modified = shortDateTime(std::filesystem::path(homes.controller) / "Outbox" / "a.bin");
    faults.check(!modified.empty(), "no modification time of Outbox/a.bin");
    if (!modified.empty()) {
        faults.likeness(leftAligned(shot, paneX(false) + 10 + 196 + 72 + 64 + 5, kRowsTop + kRowHeight, kRowHeight,
                                    modified, Font::system(13), Color{0, 0, 0, 1}, Color::rgb8(244, 245, 245)),
                        "a.bin's modified column \"" + modified + "\"");
    }
    faults.likeness(leftAligned(shot, paneX(false) + 132 + 8, 23, 26, "Filesystem /", Font::system(13),
                                Color{0, 0, 0, 1}, Color{1, 1, 1, 1}),
                    "the roots pop-up \"Filesystem /\"");
}

// The new-folder alert, 420 x 132 a little above the window's middle: its message, and its
// buttons from the right, the first the default one.
void judgeAlert(const RgbImage& shot, Faults& faults) {
    faults.likeness(leftAligned(shot, 400, 255, 20, "New folder", Font::system(13, FontWeight::semibold),
                                Color{0, 0, 0, 1}, Color::rgb8(242, 242, 242)),
                    "the alert's message");
    faults.likeness(textLikeness(shot, 684, 319, 96, 28, "New folder", Font::system(13), Color{1, 1, 1, 1},
                                 Color::rgb8(10, 100, 220)),
                    "the alert's default button");
    faults.likeness(textLikeness(shot, 578, 319, 96, 28, "Cancel", Font::system(13), Color{0, 0, 0, 1},
                                 Color{1, 1, 1, 1}),
                    "the alert's Cancel button");
}

// After "ZV_LANGUAGE 1 zh-CN": the pane titles, a column title and a button in Chinese, the
// arrow kept.
void judgeChinese(const RgbImage& shot, Faults& faults) {
    Font title = Font::system(13, FontWeight::semibold);
    faults.likeness(leftAligned(shot, paneX(false) + 10, 24, 20, "本机", title, Color{0, 0, 0, 1}, kPane),
                    "the local pane's title");
    faults.likeness(leftAligned(shot, paneX(true) + 10, 24, 20, "远端", title, Color{0, 0, 0, 1}, kPane),
                    "the remote pane's title");
    faults.unlike(leftAligned(shot, paneX(false) + 10, 24, 20, "Local", title, Color{0, 0, 0, 1}, kPane),
                  "the English title");
    faults.likeness(leftAligned(shot, paneX(false) + 15, 89, 23, "名称", Font::system(12), Color::rgb8(60, 60, 60),
                                kContent),
                    "the name column's title");
    faults.likeness(textLikeness(shot, 528, 720 - 435 - 32, 124, 32, "复制  →", Font::system(13), Color{0, 0, 0, 1},
                                 kContent),
                    "the copy button");
}

}  // namespace

std::optional<RgbImage> loadPanelPicture(const std::filesystem::path& file) {
    int status = 0;
    std::string size = runCommand("identify -format '%w %h' '" + file.string() + "' 2>/dev/null", status);
    RgbImage image;
    if (status != 0 || std::sscanf(size.c_str(), "%d %d", &image.width, &image.height) != 2) return std::nullopt;
    std::string pixels = runCommand("convert '" + file.string() + "' -depth 8 rgb:- 2>/dev/null", status);
    if (status != 0 || pixels.size() != size_t(image.width) * image.height * 3) return std::nullopt;
    image.pixels.assign(pixels.begin(), pixels.end());
    return image;
}

std::vector<std::string> panelPictureFaults(const std::string& step, const RgbImage& shot, const PanelHomes& homes) {
    Faults faults;
    if (shot.width != 1180 || shot.height != 720) {
        faults.check(false, "the picture is " + std::to_string(shot.width) + " x " + std::to_string(shot.height) +
                                ", not the panel's 1180 x 720");
        return faults.take();
    }
    const auto all = listings(homes);
    if (auto listing = all.find(step); listing != all.end()) judgeListing(listing->second, shot, faults);
    if (step == "typed") judgeColumns(shot, homes, faults);
    if (auto selection = selections().find(step); selection != selections().end()) {
        for (int row = 0; row < 3; ++row) {
            bool expected = selection->second[size_t(row)];
            faults.check(rowSelected(shot, false, row) == expected,
                         rowName(false, row) + (expected ? " is not selected" : " is selected"));
        }
        faults.check(!rowSelected(shot, true, 0), rowName(true, 0) + " is selected");
    }
    if (step == "alert") judgeAlert(shot, faults);
    if (step == "chinese") judgeChinese(shot, faults);
    return faults.take();
}

const std::vector<std::string>& judgedPanelSteps() {
    static const std::vector<std::string> steps = {
        "typed-link",    "typed",     "keys-extended", "keys-end-extended", "keys-page-down",
        "keys-all",      "keys-typed", "keys-opened",  "keys-remote-opened", "keys-back",
        "copied",        "moved",     "folders",       "alert",             "typed-odd",
        "long-refused",  "failed-later", "conflict",   "missing",           "chinese",
    };
    return steps;
}

}  // namespace corvessa::testing
