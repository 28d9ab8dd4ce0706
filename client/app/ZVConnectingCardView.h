#pragma once
// The card shown over the session window while the session is being connected: which device,
// which phase, the route being tried and whether the stream is still awaited, with a button that
// cancels the connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "client/app/ZVParentCommands.h"
#include "platform/Controls.h"

namespace corvessa {

// What the connecting card shows (fed by "ZV_CONNECTING"): the parent's description, whether
// the card is up, and the presented-frame count above which the stream counts as shown.
struct ZVConnectingCardDisplay {
    std::optional<ZVConnectingCardMetadata> metadata;
    bool visible = false;
    uint64_t baseline = 0;
};

class ZVConnectingCardView : public platform::View {
public:
    static constexpr double kMaximumWidth = 520;
    static constexpr double kMinimumWidth = 240;
    static constexpr double kHeight = 280;

    static std::shared_ptr<ZVConnectingCardView> make(platform::Rect frame = {});

    std::shared_ptr<platform::TextField> heading;
    std::shared_ptr<platform::TextField> phase;
    std::shared_ptr<platform::TextField> detail;
    std::shared_ptr<platform::TextField> route;
    std::shared_ptr<platform::TextField> waiting;
    std::shared_ptr<platform::View> dot;
    std::shared_ptr<platform::Button> cancel;
    std::function<void()> onCancel;

    // The card's frame for a window content area: min(max(width - 48, 240), 520) wide, 280 high,
    // centred.
    static platform::Rect frameIn(platform::Rect area);

    void layout() override;
    void cancelPressed();
    // Hides the card for a display that is not visible or has no description; otherwise fills
    // the texts from the catalogue, shows the card and lays it out.
    void update(const ZVConnectingCardDisplay& display, bool waitingForStream);

private:
    explicit ZVConnectingCardView(platform::Rect frame) : View(frame) {}
    void build();
};

}  // namespace corvessa
