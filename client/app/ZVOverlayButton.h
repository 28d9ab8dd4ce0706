#pragma once
// The overlay's own push button and pop-up button: dark rounded controls that light up while the
// pointer is over them or pressed, and a pop-up whose menu takes the overlay's colours and font.
#include <memory>
#include <string>

#include "platform/Controls.h"

namespace corvessa {

class ZVOverlayButton : public platform::Button {
public:
    static std::shared_ptr<ZVOverlayButton> make(std::string title);

    bool hovered() const { return hovered_; }
    void mouseEntered() override;
    void mouseExited() override;
    void highlight(bool on) override;
    void draw(platform::Canvas& canvas) override;

private:
    explicit ZVOverlayButton(std::string title);
    bool hovered_ = false;
};

class ZVOverlayPopUpButton : public platform::PopUpButton {
public:
    static std::shared_ptr<ZVOverlayPopUpButton> make(platform::Rect frame = {});

    bool hovered() const { return hovered_; }
    // The menu in the dark appearance, at least as wide as the pop-up, its items in the pop-up's
    // font and the overlay's text colour.
    void styleOverlayMenu();

    void mouseEntered() override;
    void mouseExited() override;
    void mouseDown(const platform::MouseEvent& event) override;
    void draw(platform::Canvas& canvas) override;
    // The title as last drawn (shortened when it did not fit).
    const std::string& drawnTitle() const { return drawnTitle_; }

protected:
    void menuWillOpen() override;
    void menuDidClose() override;

private:
    explicit ZVOverlayPopUpButton(platform::Rect frame);
    bool hovered_ = false;
    std::string drawnTitle_;
};

}  // namespace corvessa
