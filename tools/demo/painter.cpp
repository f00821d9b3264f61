/*
 * Draws shapes and text with cairo straight into a caller's RGBA rows. A Painter swaps red and
 * blue on construction, lets cairo work on the same memory, and swaps them back on destruction, so
 * the rows hold valid RGBA again only once the painter is gone. PaintedCopy relies on that: it
 * copies an image's bytes, runs a callback against a short-lived Painter over some of the rows,
 * then wraps the bytes in a new image. The font is found and loaded once per process, and painters
 * share it.
 */
#include "painter.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace demo {

namespace fs = std::filesystem;

namespace {

// The font face, made once for the process and kept to its end.
cairo_font_face_t* Face() {
  // A null result is cached too, so a missing font is reported once and not at every call.
  static cairo_font_face_t* face = [] () -> cairo_font_face_t* {
    const std::string& file = FontFile();
    if (file.empty()) {
      std::fprintf(stderr, "hollowmere-demo: no DejaVuSans.ttf found; frames carry no text\n");
      return nullptr;
    }
    FT_Library library = nullptr;
    FT_Face ft = nullptr;
    if (FT_Init_FreeType(&library) != 0) return nullptr;
    if (FT_New_Face(library, file.c_str(), 0, &ft) != 0) {
      std::fprintf(stderr, "hollowmere-demo: cannot read the font %s\n", file.c_str());
      FT_Done_FreeType(library);
      return nullptr;
    }
    cairo_font_face_t* made = cairo_ft_font_face_create_for_ft_face(ft, 0);
    if (cairo_font_face_status(made) != CAIRO_STATUS_SUCCESS) {
      cairo_font_face_destroy(made);
      FT_Done_Face(ft);
      FT_Done_FreeType(library);
      return nullptr;
    }
    // The FreeType library and face stay open on purpose, since cairo's face draws through them.
    return made;
  }();
  return face;
}

// Applying this twice restores the row, so the constructor and destructor can share it. Padding
// beyond width pixels is untouched.
void Swizzle(uint8_t* row, int width) {
  // RGBA and cairo's BGRA (ARGB32 on a little-endian machine) differ in the
  // places of red and blue only.
  for (int x = 0; x < width; ++x) std::swap(row[x * 4], row[x * 4 + 2]);
}

}  // namespace

const std::string& FontFile() {
  static const std::string file = [] {
    std::vector<fs::path> places;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    // The bundled font is tried first, so an installed copy wins over the system's.
    if (!error) places.push_back(self.parent_path() / "../Resources/fonts/DejaVuSans.ttf");
    places.push_back("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    for (const fs::path& p : places)
      if (fs::is_regular_file(p, error)) return fs::weakly_canonical(p, error).string();
    return std::string();
  }();
  return file;
}

// The rows belong to the caller and must outlive the painter; only the surface and the context are
// owned here.
struct Painter::State {
  uint8_t* rows;
  int width, height;
  size_t stride;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
};

Painter::Painter(uint8_t* rgba, int width, int height, size_t stride)
    : s_(new State{rgba, width, height, stride}) {
  // Cairo paints in place when the stride is one it accepts, as every
  // stride of 4 * width is; red and blue trade places before and after.
  for (int y = 0; y < height; ++y) Swizzle(rgba + y * stride, width);
  s_->surface = cairo_image_surface_create_for_data(rgba, CAIRO_FORMAT_ARGB32, width, height,
                                                    static_cast<int>(stride));
  s_->cr = cairo_create(s_->surface);
  if (cairo_font_face_t* face = Face()) {
    cairo_set_font_face(s_->cr, face);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    cairo_set_font_options(s_->cr, options);
    cairo_font_options_destroy(options);
  }
}

Painter::~Painter() {
  cairo_destroy(s_->cr);
  // Pending drawing has to reach the rows before red and blue are swapped back, or late pixels
  // would keep cairo's order.
  cairo_surface_flush(s_->surface);
  cairo_surface_destroy(s_->surface);
  for (int y = 0; y < s_->height; ++y) Swizzle(s_->rows + y * s_->stride, s_->width);
}

namespace {

void SetColour(cairo_t* cr, Colour c) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

void RoundedPath(cairo_t* cr, double x, double y, double w, double h, double r) {
  // A radius beyond half the shorter side would make the corner arcs overlap: a 100 by 20 box
  // asked for 15 gets 10.
  r = std::min(r, std::min(w, h) / 2);
  // Without a new sub-path, cairo would join the first arc to any current point with a stray line.
  // The arcs' straight joins form the sides.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

void Painter::fill(double x, double y, double w, double h, Colour colour) {
  SetColour(s_->cr, colour);
  cairo_rectangle(s_->cr, x, y, w, h);
  cairo_fill(s_->cr);
}

void Painter::roundedBox(double x, double y, double w, double h, double radius, Colour fill,
                         Colour edge, double edgeWidth) {
  RoundedPath(s_->cr, x, y, w, h, radius);
  SetColour(s_->cr, fill);
  // The path is kept for the stroke, which is centred on it, so half of edgeWidth falls outside
  // the box.
  cairo_fill_preserve(s_->cr);
  SetColour(s_->cr, edge);
  cairo_set_line_width(s_->cr, edgeWidth);
  cairo_stroke(s_->cr);
}

void Painter::shadow(double x, double y, double w, double h, double radius) {
  // Rings of falling darkness around the box, offset downward.
  for (int i = 12; i >= 1; --i) {
    // Ring 12 reaches 12 pixels past the box and ring 1 just one, all moved down by 6. Where all
    // twelve overlap the black adds up to about 0.35 (1 - 0.965^12), fading to 0.035 at the rim.
    RoundedPath(s_->cr, x - i, y - i + 6, w + 2 * i, h + 2 * i, radius + i);
    cairo_set_source_rgba(s_->cr, 0, 0, 0, 0.035);
    cairo_fill(s_->cr);
  }
}

double Painter::text(double x, double y, double size, Colour colour, const std::string& utf8) {
  if (!Face()) return 0;
  cairo_set_font_size(s_->cr, size);
  cairo_text_extents_t extents;
  cairo_text_extents(s_->cr, utf8.c_str(), &extents);
  SetColour(s_->cr, colour);
  cairo_move_to(s_->cr, x, y);
  cairo_show_text(s_->cr, utf8.c_str());
  // The advance, not the inked width, so a caller can add it to x to continue the line.
  return extents.x_advance;
}

double Painter::textWidth(double size, const std::string& utf8) {
  if (!Face()) return 0;
  cairo_set_font_size(s_->cr, size);
  cairo_text_extents_t extents;
  cairo_text_extents(s_->cr, utf8.c_str(), &extents);
  return extents.x_advance;
}

double Painter::wrapped(double x, double y, double width, double size, double spacing,
                        Colour colour, const std::string& utf8) {
  std::string line;
  size_t at = 0;
  // Splits at single spaces. For "ab cd" the words end at 2 and 5, and at becomes 6, past the
  // size, which ends the loop. An empty string draws nothing and returns y unchanged.
  while (at <= utf8.size()) {
    const size_t space = std::min(utf8.find(' ', at), utf8.size());
    const std::string word = utf8.substr(at, space - at);
    const std::string longer = line.empty() ? word : line + " " + word;
    // A word wider than width still gets a line of its own, because an empty line accepts
    // anything. Without a font the measured width is 0, so nothing wraps and y moves by one
    // spacing.
    if (!line.empty() && textWidth(size, longer) > width) {
      text(x, y, size, colour, line);
      y += spacing;
      line = word;
    } else {
      line = longer;
    }
    at = space + 1;
  }
  if (!line.empty()) {
    text(x, y, size, colour, line);
    y += spacing;
  }
  return y;
}

platform::Ref<platform::Image> PaintedCopy(const platform::Image& image,
                                           const std::function<void(Painter&)>& paint,
                                           int firstRow, int rowCount) {
  // Cairo needs four-byte pixels and a stride that is a multiple of 4; the alpha check below keeps
  // to layouts with the fourth byte last.
  if (image.bitsPerPixel() != 32 || image.bitsPerComponent() != 8 ||
      image.bytesPerRow() < image.width() * 4 || image.bytesPerRow() % 4 != 0)
    return nullptr;
  const auto alpha = platform::BitmapAlphaInfo(image.bitmapInfo());
  if (alpha != platform::AlphaInfo::Last && alpha != platform::AlphaInfo::PremultipliedLast &&
      alpha != platform::AlphaInfo::NoneSkipLast)
    return nullptr;
  const int height = static_cast<int>(image.height());
  if (firstRow < 0 || firstRow > height) return nullptr;
  // Comparing with height - firstRow avoids overflowing a sum. With height 720 and firstRow 700, a
  // rowCount of 50 becomes 20; firstRow 720 leaves 0 rows and gives a plain copy.
  if (rowCount <= 0 || rowCount > height - firstRow) rowCount = height - firstRow;
  const size_t length = image.bytesPerRow() * image.height();
  platform::Ref<platform::Data> data = platform::Data::CreateUninitialized(length);
  if (!data) return nullptr;
  std::memcpy(data->mutableBytes(), image.bytes(), length);
  if (rowCount > 0) {
    // This scope must close before the bytes go to the image, as the painter's destructor puts red
    // and blue back.
    Painter painter(data->mutableBytes() + static_cast<size_t>(firstRow) * image.bytesPerRow(),
                    static_cast<int>(image.width()), rowCount, image.bytesPerRow());
    paint(painter);
  }
  return platform::Image::Create(image.width(), image.height(), image.bitsPerComponent(),
                                 image.bitsPerPixel(), image.bytesPerRow(), image.colorSpace(),
                                 image.bitmapInfo(), std::move(data));
}

}  // namespace demo
