// Writes N game-like snapshots as JPEG files 001.jpg, 002.jpg, ... (quality
// 90, 4:2:0, as the game saves them): a drawn scene with a sky gradient,
// clouds, layered hills, trees, a path, houses, critters with shadows that
// walk across it, and a HUD panel with text. The camera drifts and the
// critters move from one snapshot to the next, so consecutive frames differ
// as a timelapse's do. Deterministic: the same arguments give the same files.
//
//   timelapse_scene OUTDIR N WIDTH HEIGHT
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>  // after <cstdio>: it needs FILE and size_t

namespace {

// A small deterministic generator, so every run draws the same world.
struct Random {
  // Any seed works, and equal seeds give equal sequences; Draw relies on this by seeding anew for
  // each frame.
  uint32_t state;
  double next() {
    // Unsigned arithmetic wraps modulo 2^32, which the generator needs.
    state = state * 1664525u + 1013904223u;
    // The top 24 bits give a value from 0 up to but not including 1. From seed 7 the state becomes
    // 1025555898, and 4006077 / 16777216 is about 0.2388.
    return double(state >> 8) / double(1u << 24);
  }
};

void Hill(cairo_t* cr, double w, double h, double base, double amp, double phase, double r,
          double g, double b) {
  cairo_move_to(cr, 0, h);
  for (double x = 0; x <= w; x += 8) {
    // The two waves together keep the ridge within 1.4 * amp of base. Adding to phase slides the
    // ridge sideways, which is how Draw moves the hills.
    const double y = base + amp * std::sin(x / w * 5.3 + phase) + amp * 0.4 * std::sin(x / w * 13 + phase * 2);
    cairo_line_to(cr, x, y);
  }
  cairo_line_to(cr, w, h);
  cairo_close_path(cr);
  cairo_pattern_t* p = cairo_pattern_create_linear(0, base - amp, 0, h);
  cairo_pattern_add_color_stop_rgb(p, 0, r, g, b);
  cairo_pattern_add_color_stop_rgb(p, 1, r * 0.6, g * 0.6, b * 0.6);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
}

// (x, y) is the foot of the trunk and s the full height: the middle crown circle is centred 0.72 s
// up with radius 0.28 s, so it tops out at exactly s.
void Tree(cairo_t* cr, double x, double y, double s) {
  cairo_set_source_rgb(cr, 0.40, 0.26, 0.13);
  cairo_rectangle(cr, x - s * 0.08, y - s * 0.5, s * 0.16, s * 0.5);
  cairo_fill(cr);
  for (int i = 0; i < 3; ++i) {
    cairo_arc(cr, x + (i - 1) * s * 0.18, y - s * (0.6 + 0.12 * (i % 2)), s * 0.28, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.13 + 0.05 * i, 0.42 + 0.04 * i, 0.16);
    cairo_fill(cr);
  }
}

// (x, y) is the bottom left corner of the walls, and the roof peaks 1.6 s above it. A hue from 0
// to 1 lowers the walls' green and raises the roof's red.
void House(cairo_t* cr, double x, double y, double s, double hue) {
  cairo_set_source_rgb(cr, 0.85, 0.78 - hue * 0.2, 0.62);
  cairo_rectangle(cr, x, y - s, s * 1.3, s);
  cairo_fill(cr);
  cairo_move_to(cr, x - s * 0.1, y - s);
  cairo_line_to(cr, x + s * 0.65, y - s * 1.6);
  cairo_line_to(cr, x + s * 1.4, y - s);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.65 + hue * 0.2, 0.2, 0.15);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.25, 0.35, 0.55);
  cairo_rectangle(cr, x + s * 0.2, y - s * 0.7, s * 0.3, s * 0.3);
  cairo_rectangle(cr, x + s * 0.8, y - s * 0.7, s * 0.3, s * 0.3);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.35, 0.22, 0.12);
  cairo_rectangle(cr, x + s * 0.5, y - s * 0.45, s * 0.25, s * 0.45);
  cairo_fill(cr);
}

void Critter(cairo_t* cr, double x, double y, double s, double r, double g, double b, double step) {
  // Cairo transforms path points as they are added, so the circle stays a flat ellipse after the
  // restore, and the scale does not reach the body drawn next.
  cairo_save(cr);
  cairo_translate(cr, x, y + s * 0.5);
  cairo_scale(cr, 1, 0.3);
  cairo_arc(cr, 0, 0, s * 0.6, 0, 2 * M_PI);
  cairo_restore(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
  cairo_fill(cr);
  const double bob = std::sin(step) * s * 0.08;
  cairo_arc(cr, x, y + bob, s * 0.5, 0, 2 * M_PI);
  // The highlight's centres include bob, so the shading moves with the body while the shadow stays
  // on the ground.
  cairo_pattern_t* p = cairo_pattern_create_radial(x - s * 0.2, y - s * 0.2 + bob, s * 0.1, x, y + bob, s * 0.5);
  cairo_pattern_add_color_stop_rgb(p, 0, std::min(1.0, r + 0.3), std::min(1.0, g + 0.3), std::min(1.0, b + 0.3));
  cairo_pattern_add_color_stop_rgb(p, 1, r, g, b);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
  for (int e = -1; e <= 1; e += 2) {
    cairo_arc(cr, x + e * s * 0.18, y - s * 0.1 + bob, s * 0.12, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    cairo_arc(cr, x + e * s * 0.18 + s * 0.03, y - s * 0.1 + bob, s * 0.06, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.1);
    cairo_fill(cr);
  }
}

// Paints from back to front, so the order of the blocks decides what covers what. The picture
// depends only on the size and frame, with nothing carried over from an earlier call.
void Draw(cairo_t* cr, int w, int h, int frame) {
  const double W = w, H = h, t = frame / 30.0;
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, H * 0.6);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0.30, 0.55, 0.90);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0.75, 0.88, 0.98);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  cairo_pattern_destroy(sky);
  cairo_arc(cr, W * 0.82, H * 0.14, H * 0.06, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 1.0, 0.93, 0.55);
  cairo_fill(cr);

  // Seeded afresh in each frame, so every cloud keeps its own random numbers and only t moves it.
  Random rnd{7};
  for (int i = 0; i < 9; ++i) {
    // Wraps over 1.4 W and shifts left by 0.2 W, so clouds jump back outside the picture: at W =
    // 1920, cx runs from -384 to 2304.
    double cx = std::fmod(rnd.next() * W * 1.4 + t * (10 + 6 * i), W * 1.4) - W * 0.2;
    double cy = H * (0.06 + 0.22 * rnd.next());
    for (int k = 0; k < 5; ++k) {
      cairo_arc(cr, cx + k * H * 0.035, cy + std::sin(k * 1.7) * H * 0.012, H * (0.025 + 0.012 * (k % 3)), 0, 2 * M_PI);
    }
    cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
    // The five puffs are filled as one path, so their overlaps are not painted twice and stay
    // evenly translucent.
    cairo_fill(cr);
  }

  // Nearer hills take a larger share of pan and so shift faster, giving depth. At frame 30, pan is
  // 0.6 and the phases are 0.18, 1.36 and 2.6.
  const double pan = t * 0.6;
  Hill(cr, W, H, H * 0.50, H * 0.05, pan * 0.3, 0.45, 0.62, 0.50);
  Hill(cr, W, H, H * 0.60, H * 0.04, pan * 0.6 + 1, 0.35, 0.62, 0.28);
  Hill(cr, W, H, H * 0.70, H * 0.03, pan + 2, 0.30, 0.58, 0.22);

  // A winding path.
  cairo_move_to(cr, 0, H * 0.86);
  cairo_curve_to(cr, W * 0.3, H * 0.78, W * 0.6, H * 0.95, W, H * 0.82);
  cairo_set_line_width(cr, H * 0.05);
  cairo_set_source_rgb(cr, 0.78, 0.68, 0.48);
  cairo_stroke(cr);

  // Houses, trees and critters draw from this one sequence in turn, so changing the number of
  // houses or trees also rearranges whatever follows.
  Random place{11};
  for (int i = 0; i < 5; ++i) House(cr, W * (0.08 + 0.19 * i) + place.next() * 40, H * (0.70 + 0.03 * (i % 2)), H * 0.07, place.next());
  for (int i = 0; i < 28; ++i) {
    double x = std::fmod(place.next() * W + pan * 20, W);
    Tree(cr, x, H * (0.62 + 0.3 * place.next()), H * (0.06 + 0.05 * place.next()));
  }
  for (int i = 0; i < 24; ++i) {
    double speed = 40 + 25 * (i % 5);
    // The range from -40 to W + 40 lets a critter walk fully off one edge before it returns at the
    // other. Speeds of 40 to 140 pixels per unit of t are about 1.3 to 4.7 pixels a frame.
    double x = std::fmod(place.next() * W + t * speed, W + 80) - 40;
    double y = H * (0.74 + 0.2 * place.next());
    Critter(cr, x, y, H * 0.035, 0.3 + 0.6 * place.next(), 0.3 + 0.5 * place.next(), 0.2 + 0.6 * place.next(), t * 8 + i);
  }

  // HUD: a translucent panel with text.
  cairo_set_source_rgba(cr, 0.05, 0.05, 0.1, 0.6);
  cairo_rectangle(cr, W * 0.02, H * 0.02, W * 0.22, H * 0.09);
  cairo_fill(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, H * 0.03);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_move_to(cr, W * 0.03, H * 0.06);
  char text[64];
  // Each frame advances the clock by one hour and seven minutes past the hour, wrapped: frame 5
  // shows "Day 1  11:35".
  std::snprintf(text, sizeof text, "Day %d  %02d:%02d", 1 + frame / 24, (6 + frame) % 24, (frame * 7) % 60);
  cairo_show_text(cr, text);
  cairo_set_font_size(cr, H * 0.022);
  cairo_move_to(cr, W * 0.03, H * 0.095);
  // The 24 is plain text and must be kept equal to the count of the critter loop above.
  std::snprintf(text, sizeof text, "Critters 24   Gold %d", 1200 + frame * 13);
  cairo_show_text(cr, text);
}

// Returns false if the file cannot be opened or closed; closing counts because buffered bytes may
// only be written then. Errors inside libjpeg end the program through its standard handler.
bool WriteJpeg(const std::string& path, const uint8_t* argb, int w, int h, int stride) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_BGRX;  // cairo's RGB24 on a little-endian machine
  // Needs the input colour space set beforehand, and resets the quality, so it must stand between
  // the two.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);  // 4:2:0 by default
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // Rows are stride bytes apart, which may exceed 4 * w. The library advances next_scanline
    // itself, which ends the loop.
    JSAMPROW row = const_cast<uint8_t*>(argb + size_t(c.next_scanline) * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: timelapse_scene OUTDIR N WIDTH HEIGHT\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int n = std::atoi(argv[2]), w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  // One surface serves all frames; Draw's opaque sky covers the previous picture.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  for (int i = 0; i < n; ++i) {
    cairo_t* cr = cairo_create(s);
    Draw(cr, w, h, i);
    cairo_destroy(cr);
    // Cairo requires a flush before its pixels are read directly.
    cairo_surface_flush(s);
    char name[32];
    // Numbers are padded to at least three digits: frame 0 becomes 001.jpg, and frame 999 becomes
    // 1000.jpg.
    std::snprintf(name, sizeof name, "/%03d.jpg", i + 1);
    // The first failure ends the run, keeping the files already written. OUTDIR must exist, since
    // opening a file does not create its folder.
    if (!WriteJpeg(dir + name, cairo_image_surface_get_data(s), w, h,
                   cairo_image_surface_get_stride(s))) {
      std::fprintf(stderr, "cannot write %s%s\n", dir.c_str(), name);
      return 1;
    }
  }
  cairo_surface_destroy(s);
  return 0;
}
