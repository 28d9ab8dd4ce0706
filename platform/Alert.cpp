#include "platform/Alert.h"

#include <algorithm>
#include <cmath>

#include "platform/Canvas.h"

namespace corvessa::platform {

namespace {
constexpr double kPadding = 20;
constexpr double kMessageHeight = 20;
constexpr double kInformativeHeight = 18;
constexpr double kFieldHeight = 24;
constexpr double kButtonHeight = 28;
constexpr double kButtonWidth = 96;
constexpr double kGap = 10;
const Color kDefaultButton = Color::rgb8(10, 100, 220);
}  // namespace

// Covers the window: dims the content, holds the panel, and takes the keys the field leaves.
class Alert::AlertView : public View {
public:
    explicit AlertView(std::shared_ptr<Alert> alert) : alert_(std::move(alert)) {
        panel_ = std::make_shared<View>();
        panel_->layer().backgroundColor = Color::rgb8(242, 242, 242);
        panel_->layer().cornerRadius = 8;
        panel_->layer().borderWidth = 1;
        panel_->layer().borderColor = Color::rgb8(180, 180, 180);
        addSubview(panel_);
        message_ = std::make_shared<TextField>();
        message_->font = Font::system(13, FontWeight::semibold);
        message_->setText(alert_->messageText);
        panel_->addSubview(message_);
        informative_ = std::make_shared<TextField>();
        informative_->font = Font::system(11);
        informative_->setText(alert_->informativeText);
        panel_->addSubview(informative_);
        if (alert_->field_) panel_->addSubview(alert_->field_);
        for (const auto& button : alert_->buttons_) panel_->addSubview(button);
    }

    // Panel height for what the alert shows.
    double panelHeight() const {
        double height = kPadding + kMessageHeight + kGap + kButtonHeight + kPadding;
        if (!alert_->informativeText.empty()) height += kInformativeHeight + 4;
        if (alert_->field_) height += kFieldHeight + kGap;
        return height;
    }

    Rect panelFrame() const {
        Rect area = bounds();
        double height = panelHeight();
        double width = std::min(Alert::kWidth, std::max(area.width - 20, 200.0));
        // A little above the middle, as alerts sit.
        return Rect{std::round((area.width - width) / 2), std::round(std::max((area.height - height) * 0.6, 0.0)), width,
                    height};
    }

    void layout() override {
        Rect frame = panelFrame();
        panel_->setFrame(frame);
        double inner = frame.width - 2 * kPadding;
        double y = frame.height - kPadding - kMessageHeight;
        message_->setFrame(Rect{kPadding, y, inner, kMessageHeight});
        if (!alert_->informativeText.empty()) {
            y -= kInformativeHeight + 4;
            informative_->setFrame(Rect{kPadding, y, inner, kInformativeHeight});
        }
        informative_->setHidden(alert_->informativeText.empty());
        if (alert_->field_) {
            y -= kGap + kFieldHeight;
            alert_->field_->setFrame(Rect{kPadding, y, inner, kFieldHeight});
        }
        double x = frame.width - kPadding;
        for (const auto& button : alert_->buttons_) {
            x -= kButtonWidth;
            button->setFrame(Rect{x, kPadding, kButtonWidth, kButtonHeight});
            x -= kGap;
        }
        View::layout();
    }

    void draw(Canvas& canvas) override { canvas.fillRect(bounds(), Color{0, 0, 0, 0.25}); }

    bool handleKeyDown(const KeyEvent& event) override {
        // Choosing a button lets the window go of this view.
        auto keep = shared_from_this();
        if (event.key == KeyEvent::Key::enter) {
            alert_->performButton(0);
        } else if (event.key == KeyEvent::Key::escape && alert_->buttons_.size() > 1) {
            alert_->performButton(1);
        }
        return true;
    }

    void finish() { alert_.reset(); }

private:
    std::shared_ptr<Alert> alert_;  // kept while the alert is up
    std::shared_ptr<View> panel_;
    std::shared_ptr<TextField> message_;
    std::shared_ptr<TextField> informative_;
};

std::shared_ptr<Button> Alert::addButton(std::string title) {
    auto button = std::make_shared<Button>(std::move(title));
    bool first = buttons_.empty();
    button->layer().backgroundColor = first ? kDefaultButton : Color{1, 1, 1, 1};
    button->layer().cornerRadius = 5;
    button->layer().borderWidth = first ? 0 : 1;
    button->layer().borderColor = Color::rgb8(190, 190, 190);
    button->titleColor = first ? Color{1, 1, 1, 1} : Color{0, 0, 0, 1};
    size_t index = buttons_.size();
    std::weak_ptr<Alert> weak = weak_from_this();
    button->action = [weak, index] {
        if (auto alert = weak.lock()) alert->performButton(index);
    };
    buttons_.push_back(button);
    return button;
}

std::shared_ptr<EditableTextField> Alert::textField() {
    if (!field_) {
        field_ = std::make_shared<EditableTextField>();
        std::weak_ptr<Alert> weak = weak_from_this();
        field_->action = [weak] {
            if (auto alert = weak.lock()) alert->performButton(0);
        };
    }
    return field_;
}

void Alert::beginModal(Window& window, Completion completion) {
    if (begun_) return;
    begun_ = true;
    if (buttons_.empty()) addButton("OK");
    completion_ = std::move(completion);
    auto view = std::make_shared<AlertView>(shared_from_this());
    auto content = window.contentView();
    view->setFrame(content ? content->bounds() : Rect{0, 0, window.frame().width, window.frame().height});
    view->layout();
    view_ = view;
    window_ = &window;
    window.beginModal(view);
    if (field_) window.makeFirstResponder(field_);
}

bool Alert::isShown() const { return view_.lock() != nullptr; }

Rect Alert::panelFrame() const {
    auto view = std::dynamic_pointer_cast<AlertView>(view_.lock());
    return view ? view->panelFrame() : Rect{};
}

void Alert::performButton(size_t index) {
    auto view = std::dynamic_pointer_cast<AlertView>(view_.lock());
    if (!view || index >= buttons_.size()) return;
    // Whatever happens in the completion, this alert is gone first; the view lets go of the
    // alert last, as it may hold the only reference.
    auto keep = shared_from_this();
    view_.reset();
    if (window_) window_->endModal(view.get());
    window_ = nullptr;
    view->finish();
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(kFirstButtonReturn + int(index));
}

}  // namespace corvessa::platform
