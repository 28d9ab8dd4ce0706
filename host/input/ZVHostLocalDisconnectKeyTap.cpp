#include "host/input/ZVHostLocalDisconnectKeyTap.h"

#include <map>
#include <unistd.h>

#include "common/EventLine.h"
#include "platform/EventPosting.h"
#include "platform/InputEvent.h"

namespace corvessa {

namespace {

namespace Flag = platform::ModifierFlag;

struct ModifierKey {
    uint16_t keyCode;
    int bit;             // in physicalModifiers
    uint64_t deviceFlag;
    uint64_t generalFlag;
};

constexpr ModifierKey kModifierKeys[] = {
    {59, 0, Flag::leftControl, Flag::control},  {56, 1, Flag::leftShift, Flag::shift},
    {58, 2, Flag::leftOption, Flag::option},    {55, 3, Flag::leftCommand, Flag::command},
    {62, 4, Flag::rightControl, Flag::control}, {60, 5, Flag::rightShift, Flag::shift},
    {61, 6, Flag::rightOption, Flag::option},   {54, 7, Flag::rightCommand, Flag::command},
};
constexpr uint64_t kDeviceFlagMask = 0x207F;

const ModifierKey* modifierKey(uint16_t keyCode) {
    for (const auto& key : kModifierKeys) {
        if (key.keyCode == keyCode) return &key;
    }
    return nullptr;
}

std::optional<std::string> siblingClientPath() {
    auto own = platform::processPath(getpid());
    if (!own) return std::nullopt;
    auto slash = own->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return own->substr(0, slash + 1) + "corvessa-client";
}

}  // namespace

std::optional<uint16_t> keyCodeForBinding(const ZVHotkeyBinding& binding) {
    static const std::map<int32_t, uint16_t> byUsage = [] {
        std::map<int32_t, uint16_t> table;
        for (auto [code, usage] : makeMacKeyCodeToHIDTable()) {
            if (code == 105) usage = 104;
            if (code == 107) usage = 105;
            if (code == 113) usage = 106;
            table.emplace(usage, code);
        }
        return table;
    }();
    auto found = byUsage.find(binding.key);
    if (found == byUsage.end()) return std::nullopt;
    return found->second;
}

uint8_t ZVHostLocalDisconnectPolicy::modifierSet() const {
    uint8_t set = 0;
    if (physicalModifiers & 0x11) set |= ZVHotkeyModifier::ctrl;
    if (physicalModifiers & 0x22) set |= ZVHotkeyModifier::shift;
    if (physicalModifiers & 0x44) set |= ZVHotkeyModifier::alt;
    if (physicalModifiers & 0x88) set |= ZVHotkeyModifier::meta;
    return set;
}

ZVHostLocalDisconnectKeyTap::ZVHostLocalDisconnectKeyTap(PressHandler onPress, AccessReport access,
                                                         WindowTarget windowTarget, TapFactory factory)
    : onPress_(std::move(onPress)),
      access_(std::move(access)),
      windowTarget_(std::move(windowTarget)),
      factory_(factory ? std::move(factory)
                       : TapFactory([](std::optional<uint16_t> heldKey, platform::KeyboardTap::Handler handler,
                                       std::string& failure) {
                             return platform::startKeyboardTap("com.corvessa.host-local-disconnect-key", heldKey,
                                                               std::move(handler), failure);
                         })),
      sessionClientPath_(siblingClientPath()),
      pressQueue_(platform::DispatchQueue::serial("com.corvessa.host-local-disconnect-press")) {
    policy_.binding = *ZVHotkeyBinding::parse(std::string_view("F12"));
}

ZVHostLocalDisconnectKeyTap::~ZVHostLocalDisconnectKeyTap() {
    disarm();
    pressQueue_->shutdown();
}

void ZVHostLocalDisconnectKeyTap::reportNoTap() {
    auto [accessibility, inputMonitoring] = access_ ? access_() : std::make_pair(false, false);
    writeStandardError(std::string("[diag] local disconnect key: no event tap accessibility=") +
                       (accessibility ? "true" : "false") + " inputMonitoring=" + (inputMonitoring ? "true" : "false"));
}

bool ZVHostLocalDisconnectKeyTap::arm(const ZVHotkeyBinding& binding) {
    std::lock_guard<std::mutex> arming(armLock_);
    if (tap_) {
        bool changed;
        {
            std::lock_guard<std::mutex> guard(lock_);
            changed = !(policy_.binding == binding);
        }
        // Another key must be held by the watch; if it cannot be, the key is not armed.
        if (changed && !tap_->setHeldKey(keyCodeForBinding(binding))) {
            tap_->stop();
            tap_.reset();
            std::lock_guard<std::mutex> guard(lock_);
            armed_ = false;
            reportNoTap();
            return false;
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (changed) policy_ = ZVHostLocalDisconnectPolicy{binding, 0, std::nullopt, false};
        armed_ = true;
        return true;
    }
    std::string failure;
    auto tap = factory_(keyCodeForBinding(binding),
                        [this](const platform::TapEvent& event) { return handleEvent(event); }, failure);
    if (!tap) {
        reportNoTap();
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    policy_ = ZVHostLocalDisconnectPolicy{binding, 0, std::nullopt, false};
    tap_ = std::move(tap);
    armed_ = true;
    return true;
}

void ZVHostLocalDisconnectKeyTap::disarm() {
    std::lock_guard<std::mutex> arming(armLock_);
    std::unique_ptr<platform::KeyboardTap> tap;
    {
        std::lock_guard<std::mutex> guard(lock_);
        armed_ = false;
        tap = std::move(tap_);
    }
    if (tap) tap->stop();
}

platform::TapDecision ZVHostLocalDisconnectKeyTap::handleEvent(const platform::TapEvent& event) {
    using Type = platform::TapEvent::Type;
    using platform::TapDecision;
    const bool marked = event.userData == platform::EventPoster::kHostEventMark;
    if (event.type == Type::tapDisabled) return TapDecision::pass;
    if (event.type == Type::flagsChanged) {
        const ModifierKey* key = modifierKey(event.keyCode);
        std::lock_guard<std::mutex> guard(lock_);
        if (armed_ && event.pid == 0 && !marked && key) {
            bool down = (event.flags & kDeviceFlagMask) ? (event.flags & key->deviceFlag) != 0
                                                        : (event.flags & key->generalFlag) == key->generalFlag;
            if (down) {
                policy_.physicalModifiers |= uint8_t(1u << key->bit);
            } else {
                policy_.physicalModifiers &= uint8_t(~(1u << key->bit));
            }
        }
        return TapDecision::pass;
    }
    const bool down = event.type == Type::keyDown;
    bool candidate;
    std::optional<uint16_t> bindingCode;
    {
        std::lock_guard<std::mutex> guard(lock_);
        bindingCode = keyCodeForBinding(policy_.binding);
        candidate = down && !event.isRepeat && armed_ && !policy_.held && bindingCode == event.keyCode &&
                    policy_.modifierSet() == policy_.binding.modifiers && event.pid == 0;
    }
    bool target = false;
    if (candidate && !marked) target = windowTarget_ ? windowTarget_(event) : isSessionClientTarget(event);

    std::optional<ZVHotkeyBinding> fired;
    TapDecision decision = TapDecision::pass;
    {
        std::lock_guard<std::mutex> guard(lock_);
        bindingCode = keyCodeForBinding(policy_.binding);
        auto& policy = policy_;
        if ((bindingCode != event.keyCode && policy.heldKeyCode != event.keyCode) || event.pid != 0 || marked) {
            return TapDecision::pass;
        }
        if (!down) {
            if (!policy.held) return TapDecision::pass;
            policy.heldKeyCode.reset();
            policy.held = false;
            return TapDecision::swallow;
        }
        if (event.isRepeat) return policy.held ? TapDecision::swallow : TapDecision::pass;
        if (!armed_ || target || bindingCode != event.keyCode) {
            policy.held = false;
            policy.heldKeyCode.reset();
            return TapDecision::pass;
        }
        policy.held = policy.modifierSet() == policy.binding.modifiers;
        if (policy.held) {
            policy.heldKeyCode = event.keyCode;
            fired = policy.binding;
            decision = TapDecision::swallow;
        } else {
            policy.heldKeyCode.reset();
        }
    }
    if (fired && onPress_) {
        auto onPress = onPress_;
        pressQueue_->async([onPress, binding = *fired] { onPress(binding); });
    }
    return decision;
}

bool ZVHostLocalDisconnectKeyTap::isSessionClientTarget(const platform::TapEvent& event) const {
    if (!sessionClientPath_ || !event.targetProcess) return false;
    auto path = platform::processPath(*event.targetProcess);
    return path && *path == *sessionClientPath_;
}

bool ZVHostLocalDisconnectKeyTap::armed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return armed_;
}

ZVHotkeyBinding ZVHostLocalDisconnectKeyTap::binding() const {
    std::lock_guard<std::mutex> guard(lock_);
    return policy_.binding;
}

ZVHostLocalDisconnectPolicy ZVHostLocalDisconnectKeyTap::policy() const {
    std::lock_guard<std::mutex> guard(lock_);
    return policy_;
}

}  // namespace corvessa
