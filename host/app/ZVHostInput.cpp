// The guest's input on the host as the application wires it: the injector over the session's
// event poster, the dispatch of each record with the captured display's geometry, the release
// of what a guest held, and the 50 ms pointer report.
#include "common/EventLine.h"
#include "host/app/ZVHostApplication.h"
#include "host/files/ZVMacDragSelectionMonitor.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ScreenCapture.h"

namespace corvessa {

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kPointerStatusKind = 47;

std::optional<ZVRect> displayBounds(uint32_t displayID) {
    auto info = platform::systemScreenCaptureService()->displayInfo(displayID);
    if (!info.modePixelWidth) return std::nullopt;
    return info.bounds;
}

uint32_t mainDisplayID() {
    auto displays = platform::systemScreenCaptureService()->shareableDisplays();
    if (auto* list = std::get_if<std::vector<platform::ShareableDisplay>>(&displays); list && !list->empty()) {
        return list->front().displayID;
    }
    return 0;
}

}  // namespace

std::unique_ptr<ZVInputInjector> ZVHostApplication::makeInputInjector() {
    eventPoster_ = platform::systemEventPoster();
    ZVInputInjector::Environment environment;
    environment.poster = eventPoster_;
    auto* trust = trustMonitor_.get();
    environment.isTrusted = [trust] { return trust->isTrusted(); };
    std::weak_ptr<platform::EventPoster> poster = eventPoster_;
    environment.hostCapsLock = [poster] {
        auto source = poster.lock();
        return source && source->capsLockState().value_or(false);
    };
    environment.hostModifierFlags = [poster]() -> std::optional<uint64_t> {
        auto source = poster.lock();
        if (!source) return std::nullopt;
        auto capsLock = source->capsLockState();
        if (source->keyboardIdle() != true || !capsLock) return std::nullopt;
        return *capsLock ? platform::ModifierFlag::capsLock : 0;
    };
    environment.uptimeNanoseconds = [] { return platform::uptimeNanoseconds(); };
    environment.displayBounds = displayBounds;
    mainDisplayID_ = mainDisplayID();
    environment.mainDisplayID = mainDisplayID_;
    return std::make_unique<ZVInputInjector>(std::move(environment));
}

bool ZVHostApplication::handleGuestInputRecord(ZVByteView record) {
    uint64_t session;
    std::optional<ZVInputFrameGeometry> geometry;
    std::optional<uint32_t> displayID;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!guestConnected_) return false;
        session = inputSession_;
        if (encoder_) {
            geometry = encoder_->capturedInputGeometry();
            std::lock_guard<std::mutex> encoderGuard(encoder_->lock());
            displayID = encoder_->selectedDisplayIDLocked();
        }
    }
    if (displayID) input_->setTargetDisplayID(*displayID);
    // A primary press begins a new drag gesture: whatever was dragged before is forgotten. This
    // thread also carries the guest's datagrams, so neither call waits on the X server.
    if (isPrimaryButtonPress(record.data(), record.size())) {
        dragSelectionMonitor().reset();
        files_.fileBridge()->updateDragSelection({});
    } else if (isPrimaryButtonRelease(record.data(), record.size())) {
        // The drag, if any, ends here: its items are no longer the guest's to take.
        files_.fileBridge()->endDragGesture();
    }
    bool injected = input_->inject(record, geometry);
    bool connected;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        connected = guestConnected_;
    }
    // The guest went away while its record was injected: what it held goes up again.
    if (!connected) releaseGuestInput(session);
    return injected;
}

void ZVHostApplication::releaseGuestInput(uint64_t endedSession, std::optional<uint64_t> nextSession) {
    std::lock_guard<std::mutex> guard(input_->lock());
    if (input_->sessionLocked() != endedSession) return;
    input_->releaseAllLocked();
    if (auto bridge = files_.existingFileBridge()) bridge->endDragGesture(true);
    if (nextSession) input_->setSessionLocked(*nextSession);
}

void ZVHostApplication::startCursorShapeTimer() {
    auto mainQueue = platform::mainQueue();
    std::weak_ptr<ZVHostApplication> weak = weak_from_this();
    // The references are drawn once, on the queue that classifies.
    mainQueue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->cursorService_ = platform::systemCursorService();
        if (self->cursorService_) self->cursorMonitor_ = std::make_unique<ZVCursorShapeMonitor>(*self->cursorService_);
    });
    cursorShapeTimer_ = std::make_unique<platform::DispatchTimer>(mainQueue, 50ms, [weak] {
        if (auto self = weak.lock()) self->reportHostPointer();
    });
}

void ZVHostApplication::reportHostPointer() {
    ZVHostPointerReporter::Tick tick;
    std::optional<uint32_t> displayID;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        tick.guestConnected = guestConnected_;
        if (encoder_) {
            std::lock_guard<std::mutex> encoderGuard(encoder_->lock());
            displayID = encoder_->selectedDisplayIDLocked();
        }
    }
    if (tick.guestConnected) {
        std::shared_ptr<ZVScreenEncoder> encoder;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            encoder = encoder_;
        }
        if (encoder) tick.geometry = encoder->capturedInputGeometry();
        // Only a report without the captured geometry places the pointer on the display itself.
        if (!tick.geometry) tick.displayBounds = displayBounds(displayID.value_or(mainDisplayID_));
        std::optional<platform::CursorImage> cursor;
        if (cursorService_) {
            cursor = cursorService_->currentCursor();
            tick.sample.location = cursorService_->pointerLocation();
        }
        tick.kind = cursorMonitor_ ? cursorMonitor_->classify(cursor) : ZVCursorKind::arrow;
        // A cursor drawn with no visible pixel is a hidden one.
        tick.sample.visibility = !cursor ? ZVCursorVisibility::unknown
                                 : cursor->blank() ? ZVCursorVisibility::hidden
                                                   : ZVCursorVisibility::visible;
        tick.sample.nowMilliseconds = platform::uptimeMilliseconds();
        tick.sample.motion = input_->lastMotion();
    }
    auto report = pointerReporter_.tick(tick);
    if (!report) return;
    if (report->modeChanged) {
        emitEventLine(std::string(R"({"type":"host-pointer","relative":)") + (*report->modeChanged ? "true" : "false") + "}");
    }
    sendGuestMessage(kPointerStatusKind, report->text);
}

}  // namespace corvessa
