// Geometry in device pixels within cairo's reach: outlines clipped to a box,
// and paths flattened and clipped when they reach far beyond it.
#include "device_geometry.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// Device pixels around the box within which a path is handed to cairo as it
// is: far inside cairo's fixed point, which its own clipping then handles.
constexpr double kReach = double(1 << 20);
// Subdivisions of a curve that crosses the box, at most: a curve a billion
// times larger than the window still ends in segments of a fraction of a
// pixel near the window.
constexpr int kMaxCurveDepth = 48;
// How far (device pixels) a flattened curve may stray from its true course.
constexpr double kTolerance = 0.05;

bool FinitePoint(const Point& p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
}

Point Through(const cairo_matrix_t& m, const Point& p) {
  double x = p.x, y = p.y;
  cairo_matrix_transform_point(&m, &x, &y);
  return {x, y};
}

// The point where a to b crosses a line, given by the parameter t of the
// crossing (clamped: endpoints far apart may give a rounded-off t), formed as
// a weighted mean so that no difference of two large numbers overflows.
Point Between(const Point& a, const Point& b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {a.x * (1 - t) + b.x * t, a.y * (1 - t) + b.y * t};
}

// One pass of the clip: keeps what lies on the inner side of one edge.
template <class Inside, class Crossing>
void ClipPass(Outline& outline, Outline& scratch, Inside inside, Crossing crossing) {
  scratch.clear();
  const size_t n = outline.size();
  for (size_t i = 0; i < n; ++i) {
    const Point& a = outline[i];
    const Point& b = outline[(i + 1) % n];
    const bool ina = inside(a), inb = inside(b);
    if (ina) scratch.push_back(a);
    if (ina != inb) scratch.push_back(crossing(a, b));
  }
  outline.swap(scratch);
}

bool Inside(const Point& p, const DeviceBox& box) {
  return p.x >= box.x0 && p.x <= box.x1 && p.y >= box.y0 && p.y <= box.y1;
}

bool Meets(const DeviceBox& a, const DeviceBox& b) {
  return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

DeviceBox Grown(const DeviceBox& b, double by) {
  return {b.x0 - by, b.y0 - by, b.x1 + by, b.y1 + by};
}

// Distance of p from the line through a and b (from a when they coincide).
double Off(const Point& p, const Point& a, const Point& b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double length = std::hypot(dx, dy);
  if (!(length > 0)) return std::hypot(p.x - a.x, p.y - a.y);
  return std::fabs((p.x - a.x) * dy - (p.y - a.y) * dx) / length;
}

// Appends the curve from p0 (already in out) to p3 as segments: pieces whose
// control points lie outside the box become their chords (the area between
// such a piece and its chord lies outside the box too, so nothing inside
// changes), pieces flat to the tolerance become chords, the others split.
void FlattenCurve(const Point& p0, const Point& p1, const Point& p2, const Point& p3,
                  const DeviceBox& box, int depth, Outline& out) {
  DeviceBox hull{std::min({p0.x, p1.x, p2.x, p3.x}), std::min({p0.y, p1.y, p2.y, p3.y}),
                 std::max({p0.x, p1.x, p2.x, p3.x}), std::max({p0.y, p1.y, p2.y, p3.y})};
  if (depth >= kMaxCurveDepth || !Meets(hull, box) ||
      std::max(Off(p1, p0, p3), Off(p2, p0, p3)) <= kTolerance) {
    out.push_back(p3);
    return;
  }
  // De Casteljau at one half.
  const Point a = Between(p0, p1, 0.5), b = Between(p1, p2, 0.5), c = Between(p2, p3, 0.5);
  const Point d = Between(a, b, 0.5), e = Between(b, c, 0.5);
  const Point mid = Between(d, e, 0.5);
  FlattenCurve(p0, a, d, mid, box, depth + 1, out);
  FlattenCurve(mid, e, c, p3, box, depth + 1, out);
}

}  // namespace

void ClipToBox(Outline& outline, Outline& scratch, const DeviceBox& box) {
  if (!std::all_of(outline.begin(), outline.end(), FinitePoint) || box.empty()) {
    outline.clear();
    return;
  }
  // Nothing to do for the common outline that lies inside.
  if (std::all_of(outline.begin(), outline.end(),
                  [&box](const Point& p) { return Inside(p, box); }))
    return;
  ClipPass(
      outline, scratch, [&](const Point& p) { return p.x >= box.x0; },
      [&](const Point& a, const Point& b) {
        Point p = Between(a, b, (box.x0 - a.x) / (b.x - a.x));
        p.x = box.x0;
        return p;
      });
  ClipPass(
      outline, scratch, [&](const Point& p) { return p.x <= box.x1; },
      [&](const Point& a, const Point& b) {
        Point p = Between(a, b, (box.x1 - a.x) / (b.x - a.x));
        p.x = box.x1;
        return p;
      });
  ClipPass(
      outline, scratch, [&](const Point& p) { return p.y >= box.y0; },
      [&](const Point& a, const Point& b) {
        Point p = Between(a, b, (box.y0 - a.y) / (b.y - a.y));
        p.y = box.y0;
        return p;
      });
  ClipPass(
      outline, scratch, [&](const Point& p) { return p.y <= box.y1; },
      [&](const Point& a, const Point& b) {
        Point p = Between(a, b, (box.y1 - a.y) / (b.y - a.y));
        p.y = box.y1;
        return p;
      });
  // A crossing of two far points may land a rounding step outside.
  for (Point& p : outline) {
    p.x = std::clamp(p.x, box.x0, box.x1);
    p.y = std::clamp(p.y, box.y0, box.y1);
  }
  if (outline.size() < 3) outline.clear();
}

bool ClippedRect(const Rect& rect, const cairo_matrix_t& m, const DeviceBox& box, Outline& out,
                 Outline& scratch) {
  out.clear();
  out.push_back(Through(m, {rect.minX(), rect.minY()}));
  out.push_back(Through(m, {rect.maxX(), rect.minY()}));
  out.push_back(Through(m, {rect.maxX(), rect.maxY()}));
  out.push_back(Through(m, {rect.minX(), rect.maxY()}));
  ClipToBox(out, scratch, box);
  return !out.empty();
}

DeviceBox BoundsOf(const Outline& outline) {
  if (outline.empty()) return {};
  DeviceBox b{outline[0].x, outline[0].y, outline[0].x, outline[0].y};
  for (const Point& p : outline) {
    b.x0 = std::min(b.x0, p.x), b.y0 = std::min(b.y0, p.y);
    b.x1 = std::max(b.x1, p.x), b.y1 = std::max(b.y1, p.y);
  }
  return b;
}

DeviceBox Intersect(const DeviceBox& a, const DeviceBox& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

void AddOutline(cairo_t* cr, const Outline& outline) {
  if (outline.size() < 3) return;
  cairo_move_to(cr, outline[0].x, outline[0].y);
  for (size_t i = 1; i < outline.size(); ++i) cairo_line_to(cr, outline[i].x, outline[i].y);
  cairo_close_path(cr);
}

void AddDevicePath(cairo_t* cr, const Path& path, const cairo_matrix_t& m, const DeviceBox& box) {
  const std::vector<Path::Element>& elements = path.elements();
  // Within reach: the path as it is, in device pixels.
  const DeviceBox reach = Grown(box, kReach);
  bool near = true;
  for (const Path::Element& e : elements) {
    const int n = e.op == Path::Op::CurveTo ? 3 : e.op == Path::Op::Close ? 0 : 1;
    for (int i = 0; i < n && near; ++i) near = Inside(Through(m, e.points[i]), reach);
    if (!near) break;
  }
  if (near) {
    for (const Path::Element& e : elements) {
      const Point a = Through(m, e.points[0]);
      switch (e.op) {
        case Path::Op::MoveTo:
          cairo_move_to(cr, a.x, a.y);
          break;
        case Path::Op::LineTo:
          cairo_line_to(cr, a.x, a.y);
          break;
        case Path::Op::CurveTo: {
          const Point b = Through(m, e.points[1]), c = Through(m, e.points[2]);
          cairo_curve_to(cr, a.x, a.y, b.x, b.y, c.x, c.y);
          break;
        }
        case Path::Op::Close:
          cairo_close_path(cr);
          break;
      }
    }
    return;
  }
  // Far beyond: each subpath flattened, closed (as a fill closes it) and
  // clipped.
  Outline outline, scratch;
  Point start;
  const auto finish = [&] {
    ClipToBox(outline, scratch, box);
    AddOutline(cr, outline);
    outline.clear();
  };
  for (const Path::Element& e : elements) {
    switch (e.op) {
      case Path::Op::MoveTo:
        finish();
        start = Through(m, e.points[0]);
        outline.push_back(start);
        break;
      case Path::Op::LineTo:
        if (outline.empty()) outline.push_back(start);
        outline.push_back(Through(m, e.points[0]));
        break;
      case Path::Op::CurveTo:
        if (outline.empty()) outline.push_back(start);
        FlattenCurve(outline.back(), Through(m, e.points[0]), Through(m, e.points[1]),
                     Through(m, e.points[2]), box, 0, outline);
        break;
      case Path::Op::Close:
        // The next subpath, unless a move comes, starts where this one did.
        finish();
        break;
    }
  }
  finish();
}

}  // namespace platform
