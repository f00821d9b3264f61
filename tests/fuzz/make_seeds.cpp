// Writes the fuzz targets' seed corpora: small, valid inputs of every kind
// each target takes, made here rather than taken from elsewhere, and the
// regression inputs of known faults. Run as
//   build/bin/fuzz_make_seeds tests/fuzz/corpus tests/fuzz/crashes
// (the timelapse plug-in makes the movies, so build it first).
//
// A file that is already there is kept as it is: the movies come from the
// encoder and writer of the day, so made again they differ from the
// committed ones, and a regression input must keep the bytes it was found
// with. Only missing files are written; delete one to make it anew.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image_bytes.h"

namespace {

std::string root;

void Put(const std::string& target, const std::string& name, const void* bytes, size_t size) {
  const std::string folder = root + "/" + target;
  ::mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/" + name;
  struct stat there;
  if (::lstat(path.c_str(), &there) == 0) return;
  std::ofstream(path, std::ios::binary)
      .write(static_cast<const char*>(bytes), std::streamsize(size));
}
void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
  Put(target, name, bytes.data(), bytes.size());
}
template <class T>
void Append(Bytes& b, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}
Bytes Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Images() {
  const struct {
    const char* name;
    Bytes bytes;
  } kImages[] = {
      {"baseline.jpg", JpegBytes(16, 12)},
      {"progressive.jpg", JpegBytes(16, 12, true)},
      {"grey.jpg", JpegBytes(9, 7, false, true)},
      {"rgb.png", PngBytes(8, 6, false)},
      {"rgba.png", PngBytes(8, 6, true)},
      {"frames.gif", GifBytes(8, 8, 1, 1, 5, 6, false, 2)},
      {"interlaced.gif", GifBytes(6, 9, 0, 0, 6, 9, true)},
      {"rgb.tif", TiffBytes(6, 5)},
      {"rgba.tif", TiffBytes(6, 5, true)},
  };
  for (const auto& image : kImages) {
    Put("image_decode", image.name, image.bytes);
    Put("picture_bytes", image.name, image.bytes);
  }
  // Large enough that their rows are decoded as they are read, whole, cut
  // short in the middle of the scan, and with a header declaring more rows
  // than its scan holds.
  const Bytes large = JpegBytes(320, 256);
  Put("image_decode", "large.jpg", large);
  Put("image_decode", "large-cut.jpg",
      Bytes(large.begin(), large.begin() + std::ptrdiff_t(large.size() / 2)));
  Put("image_decode", "declared-320x256.jpg", WithDeclaredSize(JpegBytes(16, 16), 320, 256));
  const struct {
    const char* name;
    Bytes bytes;
  } kNewer[] = {
      {"lossy.webp", WebPBytes(8, 6, false)},
      {"lossless.webp", WebPBytes(8, 6, true)},
      {"hevc.heic", HeifBytes(16, 16, false)},
      {"av1.avif", HeifBytes(16, 16, true)},
  };
  for (const auto& image : kNewer) {
    if (image.bytes.empty()) {
      std::fprintf(stderr, "no encoder for %s\n", image.name);
      continue;
    }
    Put("image_decode", image.name, image.bytes);
    Put("picture_bytes", image.name, image.bytes);
  }
}

void Movies(const std::string& pluginDir) {
  void* lib = dlopen((pluginDir + "/HollowmereTimelapse.so").c_str(), RTLD_NOW);
  if (!lib) {
    std::fprintf(stderr, "no timelapse plug-in: %s\n", dlerror());
    return;
  }
  using EncodeFn = int32_t(const char*, const char* const*, int32_t, int32_t, int32_t, int32_t,
                           int32_t, char*, int32_t);
  auto* encode = reinterpret_cast<EncodeFn*>(dlsym(lib, "HMTimelapse_EncodeJpegs"));
  const std::string jpeg = root + "/.frame.jpg", movie = root + "/.movie.mp4";
  const Bytes frame = JpegBytes(16, 16);
  std::ofstream(jpeg, std::ios::binary)
      .write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
  const char* paths[] = {jpeg.c_str(), jpeg.c_str()};
  char error[256];
  if (encode(movie.c_str(), paths, 2, 16, 16, 1, 20000, error, sizeof error) != 1) {
    std::fprintf(stderr, "encode failed: %s\n", error);
    return;
  }
  const Bytes bytes = Read(movie);
  Put("mp4_reader", "two-frames.mp4", bytes);
  // As written since the index has its room kept in front of the frames: a
  // free box between the index and the media data.
  Put("mp4_reader", "two-frames-free-after-index.mp4", bytes);
  std::remove(jpeg.c_str());
  std::remove(movie.c_str());
}

void Chunks() {
  // screen width, height (int16 each), mode, then the record's floats.
  auto chunk = [](int16_t w, int16_t h, uint8_t mode, std::vector<float> floats) {
    Bytes b;
    Append(b, w), Append(b, h), Append(b, mode);
    for (float f : floats) Append(b, f);
    return b;
  };
  const std::vector<float> sprite = {1, 0, 0, 1, 10, 20, 1, 0, 0, 1, 1};
  const std::vector<float> shadow = {2, 0, 0, 1, 12, 30, 0.5f};
  std::vector<float> one = {0, 1, 1, 1, 0};
  one.insert(one.end(), sprite.begin(), sprite.end());
  one.insert(one.end(), shadow.begin(), shadow.end());
  Put("critter_chunk", "one-sprite-one-shadow", chunk(320, 180, 3, one));
  std::vector<float> two = {5, 2, 1, 0, 1};
  for (int f = 0; f < 2; ++f) {
    std::vector<float> s = sprite;
    s[4] += float(f * 5);
    two.insert(two.end(), s.begin(), s.end());
  }
  Put("critter_chunk", "two-frames-replacing", chunk(640, 360, 3, two));
  Put("critter_chunk", "header-only", chunk(1280, 720, 1, {0, 1, 0, 0, 0}));
}

void ImageRows() {
  // kind (0..3 less 1), shape, width, height (int16), first row, row count
  // (int16), flip (int8), then the rows.
  auto rows = [](uint32_t kind, uint8_t shape, int16_t w, int16_t h, int16_t first, int16_t count,
                 int8_t flip) {
    Bytes b;
    Append(b, kind), Append(b, shape), Append(b, w), Append(b, h), Append(b, first),
        Append(b, count), Append(b, flip);
    for (int i = 0; i < w * 4 * count; ++i) b.push_back(uint8_t(i * 7));
    return b;
  };
  Put("critter_image_rows", "sprite-whole", rows(1, 2, 4, 4, 0, 4, 0));
  Put("critter_image_rows", "shadow-two-rows-flipped", rows(2, 0, 3, 5, 1, 2, 1));
}

void RecorderFrames() {
  // width + 1, height + 1, fps, bit rate, frame count, then per frame its
  // shape byte, row-length slack + 8 and pixels.
  Bytes b;
  Append(b, uint32_t(17)), Append(b, uint32_t(9)), Append(b, int8_t(30)), Append(b, int32_t(0));
  Append(b, uint32_t(2));
  for (int f = 0; f < 2; ++f) {
    Append(b, uint8_t(f ? 4 : 0));
    Append(b, uint32_t(8));
    for (int i = 0; i < 16 * 8 * 4; ++i) b.push_back(uint8_t(i + f * 50));
  }
  Put("recorder_frames", "two-frames", b);
}

void Gestures() {
  // Operations: 0/1 record (kind + 1, value), 2 scroll (kind + 1, amount),
  // 3 read (count + 2), 4 stop or start, 5 dropped.
  Bytes b;
  for (int i = 0; i < 5; ++i) {
    Append(b, uint32_t(0)), Append(b, uint32_t(2 + i % 2)), Append(b, float(0.25f * i));
  }
  Append(b, uint32_t(2)), Append(b, uint32_t(1)), Append(b, int32_t(3));
  Append(b, uint32_t(3)), Append(b, uint32_t(5));
  Append(b, uint32_t(5));
  Append(b, uint32_t(3)), Append(b, uint32_t(66));
  Put("gesture_ring", "records-then-reads", b);
}

// Inputs that once cost gigabytes or crashed, kept beside what the fuzzers
// find: headers declaring sizes far past the pixel budget, a sprite image of
// 12 GB, a movie with its last sample cut short, and one whose sample table
// declares 268 million samples.
void Regressions(const std::string& folder) {
  const std::string saved = root;
  root = folder;
  ::mkdir(root.c_str(), 0755);
  Put("image_decode", "header-65500x65500.jpg",
      JpegHeaderOnly(WithDeclaredSize(JpegBytes(16, 16), 65500, 65500)));
  Put("image_decode", "progressive-header-30000x30000.jpg",
      JpegHeaderOnly(WithDeclaredSize(JpegBytes(16, 16, true), 30000, 30000)));
  Put("image_decode", "baseline-12000x12000.jpg",
      WithDeclaredSize(JpegBytes(16, 16), 12000, 12000));
  Put("image_decode", "gif-65535x65535.gif",
      WithDeclaredSize(GifBytes(8, 8, 0, 0, 8, 8), 65535, 65535));
  {
    // A sprite staging buffer of 1000 x 3,000,000 pixels (12 GB), asked for
    // with one row of pixels; found by fuzz_critter_image_rows.
    Bytes b;
    Append(b, uint32_t(1)), Append(b, uint8_t(1)), Append(b, int16_t(0)), Append(b, int16_t(0));
    Append(b, int32_t(1000)), Append(b, int32_t(3000000));
    Append(b, int16_t(0)), Append(b, int16_t(1)), Append(b, int8_t(0));
    b.resize(b.size() + 4000, 0x7f);
    Put("critter_image_rows", "staging-12-gb", b);
  }
  const Bytes movie = Read(saved + "/mp4_reader/two-frames.mp4");
  if (movie.size() > 200) {
    Put("mp4_reader", "last-sample-cut-short.mp4", Bytes(movie.begin(), movie.end() - 100));
    Bytes huge = movie;
    // The sample count of the track's stsz box, raised past what the file holds.
    for (size_t i = 0; i + 20 < huge.size(); ++i)
      if (std::memcmp(&huge[i], "stsz", 4) == 0) {
        huge[i + 12] = 0x10, huge[i + 13] = 0, huge[i + 14] = 0, huge[i + 15] = 0;
        break;
      }
    Put("mp4_reader", "stsz-268-million-samples.mp4", huge);
  }
  root = saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus folder> [<regressions folder>]\n", argv[0]);
    return 2;
  }
  root = argv[1];
  ::mkdir(root.c_str(), 0755);
  Images();
  Movies(HM_PLUGIN_DIR);
  Chunks();
  ImageRows();
  RecorderFrames();
  Gestures();
  if (argc > 2) Regressions(argv[2]);
  return 0;
}
