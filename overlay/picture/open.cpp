// Opening a picture: its layer tree and view over the game view, the colour
// space it is expressed in, the decode off the main thread and the hand-back
// of the decoded image, and the read-only state, age and diagnostic line.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "picture.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/imaging.h"
#include "state.h"

namespace overlay::picture {

using platform::ColorSpace;
using platform::Layer;

PictureState picture;
std::atomic<int32_t> latestGeneration{0};
DecodeQueue decodes;

int32_t NextGeneration() {
  picture.pictureGeneration = Raised(picture.pictureGeneration);
  latestGeneration.store(picture.pictureGeneration, std::memory_order_relaxed);
  return picture.pictureGeneration;
}

platform::Actions NoActions() {
  platform::Actions actions;
  for (const char* key : {"bounds", "position", "frame", "opacity", "transform", "contents",
                          "hidden", "path", "sublayers", "backgroundColor"})
    actions[key] = nullptr;
  return actions;
}

void RemovePictureNow() {
  if (picture.pictureHost) {
    QuietTransaction transaction(/*flush=*/true);
    picture.pictureHost->removeFromSuperlayer();
  }
  if (picture.pictureView) {
    picture.pictureView->removeFromSuperview();
    picture.pictureView.reset();
  }
  picture.pictureMask.reset();
  picture.pictureImage.reset();
  picture.pictureBox.reset();
  picture.pictureHost.reset();
  picture.pictureOrigin = -1.0;
  picture.pictureState = 0;
  picture.picturePlaced = false;
  picture.pictureFadeEnd = 0;
}

namespace {

// The first Metal layer in a layer tree, depth first, depth levels down.
platform::MetalLayer* FindMetal(Layer* layer, int depth) {
  if (!layer) return nullptr;
  if (auto* metal = dynamic_cast<platform::MetalLayer*>(layer)) return metal;
  if (depth > 0) {
    for (const Ref<Layer>& sub : layer->sublayers()) {
      if (platform::MetalLayer* found = FindMetal(sub.get(), depth - 1)) return found;
    }
  }
  return nullptr;
}

// ---- The decode task (a global queue; touches no module state but the queue) ----

// The picture as an opaque image in sRGB: decoded straight into an R, G, B,
// X context with the copy blend mode, so an embedded profile is converted
// and transparency dropped. Null when the bytes do not decode, there is no
// memory for it, or a later open or close made it stale on the way (the
// decoder is asked between its rows and stops there).
Ref<platform::Image> DecodePicture(const Ref<platform::Data>& bytes, int32_t generation) {
  auto stale = [generation] {
    return latestGeneration.load(std::memory_order_relaxed) != generation;
  };
  if (stale()) return nullptr;
  Ref<platform::ImageSource> source = platform::ImageSource::CreateWithData(bytes);
  platform::ImageDecodeOptions options;
  options.decodeWhenDrawn = true;
  options.shouldStop = stale;
  Ref<platform::Image> decoded = source ? source->createImageAtIndex(0, options) : nullptr;
  source.reset();
  if (!decoded || stale()) return nullptr;
  const size_t width = decoded->width(), height = decoded->height();
  Ref<platform::BitmapContext> context = platform::BitmapContext::Create(
      nullptr, width, height, 8, 0, ColorSpace::CreateWithName(platform::kColorSpaceSRGB),
      platform::BitmapInfo(platform::AlphaInfo::NoneSkipLast));
  if (!context) return nullptr;
  context->setBlendMode(platform::BlendMode::Copy);
  // A redraw that could not get its working memory, or was stopped, leaves
  // the context blank, which must not pass for the picture.
  if (!context->drawImage(platform::MakeRect(0, 0, double(width), double(height)), decoded) ||
      stale())
    return nullptr;
  decoded.reset();  // the decoded pixels go before the result is made
  return context->createImage();
}

// ---- The apply task (the main queue) ---------------------------------------------

void Apply(Ref<platform::Image> image, int32_t generation) {
  if (generation != picture.pictureGeneration || !picture.pictureImage) return;
  if (image) {
    QuietTransaction transaction(/*flush=*/true);
    picture.pictureImage->setContents(std::move(image));
    picture.pictureState = 2;
    picture.pictureBox->setHidden(!picture.picturePlaced);
  } else {
    SetProblem("the picture did not decode");
    picture.pictureState = -1;
  }
}

// One decode of the queue, and the hand-back of its result.
void RunDecode(DecodeRequest request) {
  Ref<platform::Image> result;
  try {
    result = DecodePicture(request.bytes, request.generation);
    if (result && request.space) {
      // The sRGB values taken as values of the space the game is shown in.
      if (Ref<platform::Image> relabelled =
              platform::Image::CreateCopyWithColorSpace(result, request.space))
        result = std::move(relabelled);
    }
  } catch (...) {
    result.reset();  // memory or anything else: the picture did not decode
  }
  const int32_t generation = request.generation;
  request = {};
  // Stale by now: nothing to hand back, the apply task would drop it.
  if (latestGeneration.load(std::memory_order_relaxed) != generation) return;
  platform::dispatch::MainQueue().async([result = std::move(result), generation]() mutable {
    try {
      Apply(std::move(result), generation);
    } catch (...) {
    }
  });
}

// The queue's task: runs the waiting decode, then the one that came
// meanwhile, until none waits.
void DrainDecodes() {
  for (;;) {
    DecodeRequest request;
    {
      std::lock_guard<std::mutex> lock(decodes.lock);
      if (!decodes.waiting) {
        decodes.running = false;
        return;
      }
      request = std::move(*decodes.waiting);
      decodes.waiting.reset();
    }
    try {
      RunDecode(std::move(request));
    } catch (...) {
      // No memory to hand the result back: the next open starts afresh.
    }
  }
}

// Puts the decode in the place of any that waits (whose bytes go at once),
// and starts the queue's task unless it runs.
void StartDecode(Ref<platform::Data> bytes, Ref<ColorSpace> space, int32_t generation) {
  DecodeRequest replaced;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(decodes.lock);
    if (decodes.waiting) replaced = std::move(*decodes.waiting);
    decodes.waiting = DecodeRequest{std::move(bytes), std::move(space), generation};
    start = !decodes.running;
    decodes.running = true;
  }
  if (!start) return;
  try {
    platform::dispatch::GlobalQueue(platform::dispatch::QualityOfService::UserInitiated)
        .async([] { DrainDecodes(); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(decodes.lock);
    decodes.waiting.reset();
    decodes.running = false;
    throw;
  }
}

// The name of a colour space for the info line, as it fits a 160-byte
// buffer: at most 159 bytes, cut before a character that would not fit
// whole (UTF-8 continuation bytes are 10xxxxxx).
std::string NameOf(const ColorSpace* space) {
  if (!space) return "none";
  const std::string& name = space->name();
  if (name.empty()) return "unnamed";
  size_t end = std::min<size_t>(name.size(), 159);
  if (end < name.size())
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace

const char* Info() {
  return picture.pictureInfo;
}

int32_t State() {
  return picture.pictureState;
}

double Age() {
  // Only while a picture is open; a carried age larger than the media clock
  // puts the origin below zero and still reads true.
  if (!picture.pictureHost) return -1.0;
  return platform::CurrentMediaTime() - picture.pictureOrigin;
}

bool IsOpen() {
  return picture.pictureHost != nullptr;
}

namespace {

int OpenPicture(const void* bytes, int32_t length, double startAge, float fadeInSeconds,
                float red, float green, float blue, float alpha) {
  const int32_t generation = NextGeneration();
  RemovePictureNow();
  if (!bytes || length <= 0) {
    SetProblem("no picture bytes");
    return 0;
  }

  // Where the game draws, and in which colour space.
  platform::View* gameView = GameView();
  platform::MetalLayer* metal = gameView ? FindMetal(gameView->layer().get(), 3) : nullptr;
  Ref<ColorSpace> source;
  bool fromWindow = false;
  if (metal && metal->colorspace()) {
    source = metal->colorspace();
  } else if (gameView && gameView->window()) {
    source = gameView->window()->colorSpace();
    fromWindow = true;
  }
  std::snprintf(picture.pictureInfo, sizeof picture.pictureInfo, "game layer %s, colour space %s%s",
                metal ? "CAMetalLayer" : "not found",
                fromWindow && source ? "(the window's) " : "", NameOf(source.get()).c_str());
  Ref<ColorSpace> pictureSpace;
  if (source && source->model() == platform::ColorSpaceModel::RGB &&
      !source->usesExtendedRange())
    pictureSpace = source;

  // The tree, not shown yet.
  Ref<Layer> host = Layer::Create();
  host->setAnchorPoint({0, 0});
  host->setActions(NoActions());
  picture.pictureHost = host;
  Ref<Layer> box = Layer::Create();
  box->setAnchorPoint({0, 0});
  box->setMasksToBounds(true);
  box->setHidden(true);
  box->setActions(NoActions());
  platform::Color background{red, green, blue, alpha,
                             pictureSpace ? pictureSpace
                                          : ColorSpace::CreateWithName(platform::kColorSpaceSRGB)};
  box->setBackgroundColor(background);
  picture.pictureBox = box;
  Ref<Layer> image = Layer::Create();
  image->setContentsGravity(platform::ContentsGravity::ResizeAspectFill);
  image->setActions(NoActions());
  box->addSublayer(image);
  picture.pictureImage = image;
  Ref<platform::ShapeLayer> mask = platform::ShapeLayer::Create();
  mask->setFillRule(platform::FillRule::EvenOdd);
  mask->setAnchorPoint({0, 0});
  mask->setActions(NoActions());
  box->setMask(mask);
  picture.pictureMask = mask;
  host->addSublayer(box);

  // A NaN age counts as 0, for the origin and for the fade-in alike.
  const double age = std::isnan(startAge) ? 0.0 : startAge;
  picture.pictureOrigin = platform::CurrentMediaTime() - std::max(age, 0.0);
  if (fadeInSeconds > 0 && fadeInSeconds > age) {
    auto fadeIn = platform::BasicAnimation::Create("opacity");
    fadeIn->setFromValue(0.0);
    fadeIn->setToValue(1.0);
    fadeIn->setBeginTime(picture.pictureOrigin);
    fadeIn->setDuration(fadeInSeconds);
    fadeIn->setFillMode(platform::FillMode::Both);
    image->addAnimation(fadeIn, "fadeIn");
  }

  {
    QuietTransaction transaction(/*flush=*/true);
    gameView = GameView();
    if (!gameView) {
      // The transaction commits as it closes below.
      pictureSpace.reset();
    } else {
      const platform::Rect bounds = gameView->bounds();
      auto view = std::make_shared<HMCritterView>(bounds);
      view->setAutoresizingMask(platform::kViewWidthSizable | platform::kViewHeightSizable);
      view->setLayer(host);
      view->setWantsLayer(true);
      host->setGeometryFlipped(true);
      host->setFrame(bounds);
      gameView->addSubview(view, platform::WindowOrderingMode::Above, nullptr);
      picture.pictureView = view;
    }
  }
  if (!picture.pictureView) {
    RemovePictureNow();
    SetProblem("no game window");
    return 0;
  }

  picture.pictureState = 1;
  ClearProblem();
  if (Ref<platform::Data> copy =
          platform::Data::CreateCopy(bytes, static_cast<size_t>(length))) {
    try {
      StartDecode(std::move(copy), std::move(pictureSpace), generation);
      return 1;
    } catch (...) {
    }
  }
  // No memory for the bytes or for the task: as for a decode that ran out
  // of memory.
  SetProblem("the picture did not decode");
  picture.pictureState = -1;
  return 1;
}

}  // namespace

int Open(const void* bytes, int32_t length, double startAge, float fadeInSeconds, float red,
         float green, float blue, float alpha) {
  try {
    return OpenPicture(bytes, length, startAge, fadeInSeconds, red, green, blue, alpha);
  } catch (...) {
    // Out of memory before the picture was in place: nothing half-built
    // stays open.
    try {
      RemovePictureNow();
    } catch (...) {
    }
    SetProblem("the picture did not decode");
    return 0;
  }
}

}  // namespace overlay::picture
