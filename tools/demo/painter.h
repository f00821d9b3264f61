// Text and simple shapes painted over the demo's pictures: the status line
// in the game's frame, the quit alert's sheet over the headless window, the
// contact sheet's captions. Painted with cairo; the text in DejaVu Sans,
// read from one font file (FontFile() says which) and never through the
// system's font configuration. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/graphics.h"

namespace demo {

struct Colour {
  double r, g, b, a = 1;
};

class Painter {
 public:
  // Paints on opaque RGBA pixel rows, top first, width by height with
  // stride bytes a row; what is painted is in the rows when the painter is
  // destroyed.
  Painter(uint8_t* rgba, int width, int height, size_t stride);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // Coordinates in pixels from the top left.
  void fill(double x, double y, double w, double h, Colour colour);
  void roundedBox(double x, double y, double w, double h, double radius, Colour fill,
                  Colour edge, double edgeWidth = 1);
  // A soft shadow below a box, as a window server draws under a panel.
  void shadow(double x, double y, double w, double h, double radius);
  // Text from a baseline at (x, y), size pixels high; returns its width.
  double text(double x, double y, double size, Colour colour, const std::string& utf8);
  double textWidth(double size, const std::string& utf8);
  // Text in lines no wider than width, the first baseline at y, lines
  // spacing apart; returns the baseline after the last line.
  double wrapped(double x, double y, double width, double size, double spacing, Colour colour,
                 const std::string& utf8);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A copy of an opaque 32-bit RGBA image (straight or premultiplied, which
// are the same when opaque) with paint(painter) painted over rows
// [firstRow, firstRow + rowCount) of it (every row when rowCount is 0);
// the painter's y 0 is firstRow. Null when the image is of another format or
// the copy gets no memory.
platform::Ref<platform::Image> PaintedCopy(const platform::Image& image,
                                           const std::function<void(Painter&)>& paint,
                                           int firstRow = 0, int rowCount = 0);

// The font file the text is drawn with, "" when none was found: DejaVuSans.ttf
// from <program folder>/../Resources/fonts, or else from Debian's
// fonts-dejavu-core (/usr/share/fonts/truetype/dejavu). Without it the text
// is left out and the shapes still painted.
const std::string& FontFile();

}  // namespace demo
