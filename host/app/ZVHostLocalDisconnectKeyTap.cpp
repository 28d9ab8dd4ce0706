#include "host/app/ZVHostLocalDisconnectKeyTap.h"

#include "common/EventLine.h"

namespace corvessa {

ZVHostLocalDisconnectKeyTap::ZVHostLocalDisconnectKeyTap(PressHandler onPress, AccessReport access)
    : onPress_(std::move(onPress)), access_(std::move(access)),
      binding_(*ZVHotkeyBinding::parse(std::string_view("F12"))) {}

bool ZVHostLocalDisconnectKeyTap::arm(const ZVHotkeyBinding& binding) {
    // No keyboard watch exists yet to install: report it the way a refused event tap is reported.
    auto [accessibility, inputMonitoring] = access_();
    writeStandardError(std::string("[diag] local disconnect key: no event tap accessibility=") +
                       (accessibility ? "true" : "false") + " inputMonitoring=" + (inputMonitoring ? "true" : "false"));
    std::lock_guard<std::mutex> guard(lock_);
    binding_ = binding;
    return false;
}

void ZVHostLocalDisconnectKeyTap::disarm() {
    std::lock_guard<std::mutex> guard(lock_);
    armed_ = false;
}

bool ZVHostLocalDisconnectKeyTap::armed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return armed_;
}

ZVHotkeyBinding ZVHostLocalDisconnectKeyTap::binding() const {
    std::lock_guard<std::mutex> guard(lock_);
    return binding_;
}

}  // namespace corvessa
