/*
 * Builds the status text from the features the game has and paints a given text across the top of
 * a copy of the frame. StatusText skips a feature whose pointer is null, so its result can be
 * empty.
 */
#include "status_line.h"

#include <cstdio>

#include "game.h"
#include "painter.h"

namespace demo {

namespace {

std::string Format(const char* format, auto... values) {
  char text[160];
  // Cuts the part at 159 characters plus the terminator, so a long one is shortened and never
  // overruns the buffer.
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

}  // namespace

std::string StatusText(const Game& game) {
  std::string line;
  auto add = [&line](const std::string& part) {
    // The separator goes in front of a part, and only once the line has text, so absent features
    // leave no stray dots.
    line += (line.empty() ? "" : "   \u00b7   ") + part;
  };
  if (const GesturePoll* g = game.gestures())
    add(Format("gestures %d read: %d pinch, %d scroll", g->read(), g->pinches(), g->scrolls()));
  if (const Recording* r = game.recording()) {
    if (r->running())
      add(Format("recording %.1f s, %d dropped", r->length(), r->dropped()));
    else if (!game.movies().empty())
      add(Format("recorded %.1f s, %d dropped", r->length(), r->dropped()));
    else
      add("not recording");
  }
  if (const Engine* e = game.engine())
    add(Format("GPU buffers %lld finished, %lld failed", static_cast<long long>(e->finished()),
               static_cast<long long>(e->failed())));
  if (const Timelapse* t = game.timelapse())
    add(Format("timelapse %d snapshot%s", t->handedOver(), t->handedOver() == 1 ? "" : "s"));
  return line;
}

platform::Ref<platform::Image> WithStatusLine(const platform::Image& frame,
                                              const std::string& text) {
  return PaintedCopy(
      frame,
      [&text, &frame](Painter& p) {
        // The strip is filled before the text is drawn, or it would cover the words.
        p.fill(0, 0, static_cast<double>(frame.width()), kStatusLineHeight, {0.05, 0.07, 0.1, 0.55});
        p.text(10, 15.5, 12.5, {0.95, 0.96, 0.9}, text);
      },
      0, kStatusLineHeight);
}

}  // namespace demo
