// A guest's input as the host receives it: numbered payloads through the reliable input receiver
// and whatever comes out into the injector, posting into the in-memory desktop. Whatever the
// guest sends, every event stays on the display and a release leaves nothing held.
#include <cstddef>
#include <cstdint>

#include "host/app/ZVReliableInputReceiver.h"
#include "host/input/ZVInputInjector.h"

using namespace corvessa;

namespace {

class DiscardingSender : public ZVDatagramSender {
public:
    void sendApplicationDatagram(uint8_t, ZVByteView) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DiscardingSender transport;
    ZVReliableInputReceiver receiver(transport, [] { return uint64_t(1000); });
    auto desktop = std::make_shared<platform::MemoryEventPoster>();
    ZVInputInjector::Environment environment;
    environment.poster = desktop;
    environment.isTrusted = [] { return true; };
    uint64_t now = 0;
    environment.uptimeNanoseconds = [&now] { return now += 1'000'000; };
    environment.displayBounds = [](uint32_t) -> std::optional<ZVRect> { return ZVRect{0, 0, 1920, 1080}; };
    ZVInputInjector injector(environment);
    auto geometry = ZVInputFrameGeometry::make(1280, 720, ZVRect{0, 0, 1280, 720}, ZVRect{0, 0, 1920, 1080});
    for (size_t offset = 0; offset + 20 <= size; offset += 20) {
        for (const auto& record : receiver.accept(ZVByteView(data + offset, 20))) {
            bool withGeometry = record[13] & 1;
            injector.inject(ZVByteView(record.data(), record.size()), withGeometry ? geometry : std::nullopt);
        }
    }
    for (const auto& event : desktop->takePosted()) {
        if (event.location.x < 0 || event.location.x > 1920 || event.location.y < 0 || event.location.y > 1080) {
            __builtin_trap();
        }
    }
    {
        std::lock_guard<std::mutex> guard(injector.lock());
        injector.releaseAllLocked();
        desktop->takePosted();
        injector.releaseAllLocked();
    }
    // The second release finds nothing held.
    if (!desktop->takePosted().empty()) __builtin_trap();
    return 0;
}
