#include "platform/SdlEventPump.h"

#include <map>
#include <mutex>
#include <vector>

#include <SDL2/SDL.h>

#include "platform/NativeWindow.h"

namespace corvessa::platform {

namespace {

using namespace std::chrono_literals;

struct Registry {
    std::mutex mutex;
    // By window ID; IDs grow, so the first is the oldest window.
    std::map<uint32_t, std::shared_ptr<SdlEventPump::Target>> targets;
    std::unique_ptr<DispatchTimer> timer;
    bool pumping = false;  // main queue only
};

Registry& registry() {
    static Registry* shared = new Registry();  // outlives every window, also at exit
    return *shared;
}

bool isInputEvent(uint32_t type) {
    switch (type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTEDITING:
        case SDL_TEXTINPUT:
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
        case SDL_MOUSEWHEEL:
            return true;
        default:
            return false;
    }
}

}  // namespace

uint32_t SdlEventPump::windowOf(const SDL_Event& event) {
    switch (event.type) {
        case SDL_WINDOWEVENT:
            return event.window.windowID;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            return event.key.windowID;
        case SDL_TEXTEDITING:
            return event.edit.windowID;
        case SDL_TEXTINPUT:
            return event.text.windowID;
        case SDL_MOUSEMOTION:
            return event.motion.windowID;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            return event.button.windowID;
        case SDL_MOUSEWHEEL:
            return event.wheel.windowID;
        case SDL_DROPBEGIN:
        case SDL_DROPFILE:
        case SDL_DROPTEXT:
        case SDL_DROPCOMPLETE:
            return event.drop.windowID;
        default:
            return 0;
    }
}

void SdlEventPump::add(uint32_t windowID, Target target, std::shared_ptr<DispatchQueue> queue) {
    auto& shared = registry();
    std::lock_guard<std::mutex> guard(shared.mutex);
    shared.targets[windowID] = std::make_shared<Target>(std::move(target));
    if (!shared.timer) shared.timer = std::make_unique<DispatchTimer>(std::move(queue), 10ms, [] { pump(); });
}

void SdlEventPump::remove(uint32_t windowID) {
    std::unique_ptr<DispatchTimer> stopped;
    {
        auto& shared = registry();
        std::lock_guard<std::mutex> guard(shared.mutex);
        shared.targets.erase(windowID);
        // The next window may live on another queue: the pump starts again with it.
        if (shared.targets.empty()) stopped = std::move(shared.timer);
    }
    if (stopped) stopped->cancel();
}

uint32_t SdlEventPump::oldestWindow() {
    auto& shared = registry();
    std::lock_guard<std::mutex> guard(shared.mutex);
    return shared.targets.empty() ? 0 : shared.targets.begin()->first;
}

void SdlEventPump::pump() {
    auto& shared = registry();
    if (shared.pumping) return;
    shared.pumping = true;
    auto targetsNow = [&] {
        std::lock_guard<std::mutex> guard(shared.mutex);
        return shared.targets;
    };
    // A display whose server is gone is not asked again: SDL would wait for it for ever.
    if (!targetsNow().empty() && !nativeDisplayLost()) {
        SDL_Event event;
        while (!nativeDisplayLost() && SDL_PollEvent(&event)) {
            uint32_t windowID = windowOf(event);
            // A window closed by an earlier event gets nothing more.
            auto targets = targetsNow();
            if (targets.empty()) break;
            if (windowID != 0) {
                if (auto found = targets.find(windowID); found != targets.end()) found->second->deliver(event);
            } else if (isInputEvent(event.type)) {
                targets.begin()->second->deliver(event);
            } else {
                for (const auto& [id, target] : targets) target->deliver(event);
            }
        }
    }
    for (const auto& [id, target] : targetsNow()) target->roundFinished();
    shared.pumping = false;
}

}  // namespace corvessa::platform
