// The X server's displays. Capture of a real X display comes with the MIT-SHM backing; until
// then the service lists no display it could capture.
#include "platform/ScreenCapture.h"

namespace corvessa::platform {

namespace {

class UnavailableCaptureService : public ScreenCaptureService {
public:
    std::variant<std::vector<ShareableDisplay>, CaptureError> shareableDisplays() override {
        return std::vector<ShareableDisplay>{};
    }
    DisplayInfo displayInfo(uint32_t) override { return DisplayInfo{}; }
    std::unique_ptr<CaptureStream> makeStream(uint32_t, const CaptureConfiguration&,
                                              std::weak_ptr<CaptureStreamOutput>) override {
        return nullptr;
    }
    void captureScreenshot(uint32_t, const CaptureConfiguration&, ScreenshotCompletion completion) override {
        completion(nullptr, CaptureError{-1, "no display"});
    }
};

}  // namespace

std::shared_ptr<ScreenCaptureService> x11ScreenCaptureService() {
    static auto service = std::make_shared<UnavailableCaptureService>();
    return service;
}

}  // namespace corvessa::platform
