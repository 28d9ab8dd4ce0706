#include "platform/X11Keyboard.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace corvessa::platform {

namespace {

// macOS virtual key code -> XKB key name of the key in that position.
const std::map<uint16_t, const char*>& keyNames() {
    static const std::map<uint16_t, const char*> names = {
        {0, "AC01"},   {1, "AC02"},   {2, "AC03"},   {3, "AC04"},   {4, "AC06"},   {5, "AC05"},   {6, "AB01"},
        {7, "AB02"},   {8, "AB03"},   {9, "AB04"},   {10, "LSGT"},  {11, "AB05"},  {12, "AD01"},  {13, "AD02"},
        {14, "AD03"},  {15, "AD04"},  {16, "AD06"},  {17, "AD05"},  {18, "AE01"},  {19, "AE02"},  {20, "AE03"},
        {21, "AE04"},  {22, "AE06"},  {23, "AE05"},  {24, "AE12"},  {25, "AE09"},  {26, "AE07"},  {27, "AE11"},
        {28, "AE08"},  {29, "AE10"},  {30, "AD12"},  {31, "AD09"},  {32, "AD07"},  {33, "AD11"},  {34, "AD08"},
        {35, "AD10"},  {36, "RTRN"},  {37, "AC09"},  {38, "AC07"},  {39, "AC11"},  {40, "AC08"},  {41, "AC10"},
        {42, "BKSL"},  {43, "AB08"},  {44, "AB10"},  {45, "AB06"},  {46, "AB07"},  {47, "AB09"},  {48, "TAB"},
        {49, "SPCE"},  {50, "TLDE"},  {51, "BKSP"},  {53, "ESC"},   {54, "RWIN"},  {55, "LWIN"},  {56, "LFSH"},
        {57, "CAPS"},  {58, "LALT"},  {59, "LCTL"},  {60, "RTSH"},  {61, "RALT"},  {62, "RCTL"},  {64, "FK17"},
        {65, "KPDL"},  {67, "KPMU"},  {69, "KPAD"},  {71, "NMLK"},  {75, "KPDV"},  {76, "KPEN"},  {78, "KPSU"},
        {79, "FK18"},  {80, "FK19"},  {81, "KPEQ"},  {82, "KP0"},   {83, "KP1"},   {84, "KP2"},   {85, "KP3"},
        {86, "KP4"},   {87, "KP5"},   {88, "KP6"},   {89, "KP7"},   {90, "FK20"},  {91, "KP8"},   {92, "KP9"},
        {93, "AE13"},  {94, "AB11"},  {96, "FK05"},  {97, "FK06"},  {98, "FK07"},  {99, "FK03"},  {100, "FK08"},
        {101, "FK09"}, {103, "FK11"}, {105, "PRSC"}, {106, "FK16"}, {107, "SCLK"}, {109, "FK10"}, {110, "COMP"},
        {111, "FK12"}, {113, "PAUS"}, {114, "INS"},  {115, "HOME"}, {116, "PGUP"}, {117, "DELE"}, {118, "FK04"},
        {119, "END"},  {120, "FK02"}, {121, "PGDN"}, {122, "FK01"}, {123, "LEFT"}, {124, "RGHT"}, {125, "DOWN"},
        {126, "UP"},   {129, "FK21"}, {130, "FK22"}, {131, "FK23"}, {160, "FK24"},
    };
    return names;
}

std::string keyName(const char* name) { return std::string(name, strnlen(name, XkbKeyNameLength)); }

struct InjectedKey {
    unsigned keycode;
    bool down;
    std::chrono::steady_clock::time_point at;
};

std::mutex ledgerLock;
std::deque<InjectedKey> ledger;
constexpr auto kLedgerHorizon = std::chrono::seconds(2);

void forgetOldLocked(std::chrono::steady_clock::time_point now) {
    while (!ledger.empty() && now - ledger.front().at > kLedgerHorizon) ledger.pop_front();
}

}  // namespace

X11KeyCodes X11KeyCodes::read(_XDisplay* display) {
    X11KeyCodes codes;
    XkbDescPtr description = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!description) return codes;
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, description) == Success && description->names &&
        description->names->keys) {
        std::map<std::string, unsigned> byName;
        for (int keycode = description->min_key_code; keycode <= description->max_key_code; ++keycode) {
            std::string name = keyName(description->names->keys[keycode].name);
            if (!name.empty() && !byName.count(name)) byName[name] = unsigned(keycode);
        }
        for (int i = 0; i < description->names->num_key_aliases; ++i) {
            const XkbKeyAliasRec& alias = description->names->key_aliases[i];
            auto real = byName.find(keyName(alias.real));
            if (real != byName.end() && !byName.count(keyName(alias.alias))) byName[keyName(alias.alias)] = real->second;
        }
        for (const auto& [macCode, name] : keyNames()) {
            auto found = byName.find(name);
            if (found == byName.end()) continue;
            codes.toX_[macCode] = found->second;
            codes.fromX_.emplace(found->second, macCode);
        }
    }
    XkbFreeKeyboard(description, 0, True);
    return codes;
}

std::optional<unsigned> X11KeyCodes::keycodeFor(uint16_t macKeyCode) const {
    auto found = toX_.find(macKeyCode);
    if (found == toX_.end()) return std::nullopt;
    return found->second;
}

std::optional<uint16_t> X11KeyCodes::macKeyCodeFor(unsigned keycode) const {
    auto found = fromX_.find(keycode);
    if (found == fromX_.end()) return std::nullopt;
    return found->second;
}

void noteInjectedKey(unsigned keycode, bool down) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(ledgerLock);
    forgetOldLocked(now);
    ledger.push_back({keycode, down, now});
}

bool takeInjectedKey(unsigned keycode, bool down) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(ledgerLock);
    forgetOldLocked(now);
    for (auto it = ledger.begin(); it != ledger.end(); ++it) {
        if (it->keycode == keycode && it->down == down) {
            ledger.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace corvessa::platform
