/*
 * Puts the quit question up through the loaded exports, reads back what the host displays, and can
 * paint such an alert onto a copy of a frame. show comes first: until it has recorded a time,
 * onScreen answers empty. What onScreen learns about the sheet and the message is kept, so both
 * can still be read after the alert has gone.
 */
#include "alert.h"

#include <algorithm>

#include "painter.h"

namespace demo {

void QuitAlert::show(double t) {
  // A call while the alert is up leaves the time and the count as they were.
  if (e_.IsOpen()) return;
  e_.Show("Leave the meadow?", "The critters keep your place until you come back.", "Stay",
          "Quit");
  // Needs t of zero or more, since a negative shownAt_ stands for never shown.
  shownAt_ = t;
  ++times_;
}

std::optional<platform::host::AlertInfo> QuitAlert::onScreen() {
  if (shownAt_ < 0 || !e_.IsOpen()) return std::nullopt;
  std::optional<platform::host::AlertInfo> shown = platform::host::ShownAlert();
  if (!shown) return std::nullopt;
  asSheet_ = shown->sheetParent == window_;
  message_ = shown->messageText;
  return shown;
}


platform::Ref<platform::Image> WithSheet(const platform::Image& frame,
                                         const platform::host::AlertInfo& alert) {
  return PaintedCopy(frame, [&](Painter& p) {
    const double w = 460, x = (static_cast<double>(frame.width()) - w) / 2;
    const double pad = 20, icon = 44, textX = x + pad + icon + 16, textW = w - (textX - x) - pad;
    // Laid out once to measure, then painted: the texts' height decides the panel's.
    const Colour none{0, 0, 0, 0};
    // This pass must use the same positions, widths and sizes as the visible one below, or the
    // panel will not fit its texts.
    double y = p.wrapped(textX, pad + 16, textW, 14.5, 19, none, alert.messageText);
    y = p.wrapped(textX, y + 4, textW, 12, 16, none, alert.informativeText);
    // The icon sets the least height: with short texts buttonsY is 20 + 44 + 12 = 76 and h is 76 +
    // 26 + 20 = 122.
    const double buttonsY = std::max(y + 6, pad + icon + 12), h = buttonsY + 26 + pad;

    // Starting 8 above the frame puts the rounded upper corners out of view, so the panel seems to
    // hang from the edge; the added 8 keeps its bottom at h.
    p.shadow(x, -8, w, h + 8, 8);
    p.roundedBox(x, -8, w, h + 8, 8, {0.93, 0.93, 0.93}, {0.62, 0.62, 0.62});
    // The warning sign: a yellow triangle with a mark.
    p.roundedBox(x + pad + 4, pad + 4, icon - 8, icon - 8, 6, {0.98, 0.78, 0.2}, {0.75, 0.55, 0.1});
    p.text(x + pad + icon / 2 - 3.5, pad + icon / 2 + 8, 22, {0.2, 0.15, 0.05}, "!");
    y = p.wrapped(textX, pad + 16, textW, 14.5, 19, {0.08, 0.08, 0.08}, alert.messageText);
    p.wrapped(textX, y + 4, textW, 12, 16, {0.25, 0.25, 0.25}, alert.informativeText);
    double right = x + w - pad;
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
      const std::string& title = alert.buttons[i];
      // Buttons grow leftwards from right. In a 1280 wide frame x is 410, so a first button of the
      // minimum width spans 774 to 850 and the next one ends at 764.
      const double bw = std::max(76.0, p.textWidth(12.5, title) + 28);
      const bool first = i == 0;
      p.roundedBox(right - bw, buttonsY, bw, 24, 6,
                   first ? Colour{0.16, 0.47, 0.93} : Colour{1, 1, 1},
                   first ? Colour{0.1, 0.36, 0.8} : Colour{0.7, 0.7, 0.7});
      p.text(right - bw / 2 - p.textWidth(12.5, title) / 2, buttonsY + 16.5, 12.5,
             first ? Colour{1, 1, 1} : Colour{0.1, 0.1, 0.1}, title);
      right -= bw + 10;
    }
  });
}

}  // namespace demo
