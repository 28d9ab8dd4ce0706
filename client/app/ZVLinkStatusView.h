#pragma once
// The pill under the glyph that tells about the link (the reconnecting notice): a dot and one
// line of text. Clicks pass through it.
#include <string>

#include "platform/Text.h"
#include "platform/ViewModel.h"

namespace corvessa {

class ZVLinkStatusView : public platform::View {
public:
    static constexpr double kHeight = 34;
    static constexpr double kTextInset = 30;

    std::string text;
    platform::Font font = platform::Font::system(13, platform::FontWeight::semibold);

    // As wide as the text in its font (rounded up) plus 44 points.
    double preferredWidth() const;
    void draw(platform::Canvas& canvas) override;
    platform::View* hitTest(platform::Point point) override {
        (void)point;
        return nullptr;
    }
    const std::string& drawnText() const { return drawnText_; }

private:
    std::string drawnText_;
};

}  // namespace corvessa
