// libhmhost loaded by path and called through its header's types: what it
// refuses (calls before the application exists or off its main thread,
// unknown windows, buffers of the wrong size) and what it renders (the game
// frame's colour and an image, upright, in RGBA and in files).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "hollowmere/host.h"
#include "plugin_library.h"
#include "temp_dir.h"

namespace {

// decltype(::name) takes the function's type from the header, so a changed declaration changes the
// pointer with it. The leading :: is needed because the member has the same name as the function.
// The operand is never evaluated, so nothing here has to be linked against the library.
#define HOST_CALL(name) decltype(::name)* name = library.get<decltype(::name)>(#name)

// The tests count on host state that no earlier test has touched: one expects that no application
// exists yet, and those that make a window expect the first to be number 1.
class HostLibraryTest : public ::testing::Test {
 protected:
  // Must stay the first member. Members are initialised in the order they are declared, and every
  // HOST_CALL below looks its symbol up in this object.
  PluginLibrary library{"libhmhost"};
  HOST_CALL(HMHost_CreateApplication);
  HOST_CALL(HMHost_CreateGameWindow);
  HOST_CALL(HMHost_SetGameColor);
  HOST_CALL(HMHost_SetGameImage);
  HOST_CALL(HMHost_RunOnce);
  HOST_CALL(HMHost_Drain);
  HOST_CALL(HMHost_Click);
  HOST_CALL(HMHost_WindowSize);
  HOST_CALL(HMHost_AlertText);
  HOST_CALL(HMHost_AlertWindow);
  HOST_CALL(HMHost_PressAlertButton);
  HOST_CALL(HMHost_OpenPanelMessage);
  HOST_CALL(HMHost_SendMagnify);
  HOST_CALL(HMHost_SendPinch);
  HOST_CALL(HMHost_RenderWindowRGBA);
  HOST_CALL(HMHost_RenderWindowPNG);
  HOST_CALL(HMHost_RenderWindowJPEG);
  HOST_CALL(HMHost_MediaTime);
  HOST_CALL(HMHost_TerminateRequests);
};

TEST_F(HostLibraryTest, BeforeTheApplicationExistsNothingIsDone) {
  uint8_t pixel[4];
  char text[8];
  // A refused creation gives 0, so 0 is never a usable window number. The tests below treat window
  // 0 as unknown for the same reason.
  EXPECT_EQ(HMHost_CreateGameWindow(64, 48), 0);
  EXPECT_EQ(HMHost_RunOnce(), 0);
  EXPECT_EQ(HMHost_SendMagnify(0.5, HMHOST_PHASE_CHANGED, 0), 0);
  EXPECT_EQ(HMHost_RenderWindowRGBA(1, -1, pixel, 1, 1, 4), 0);
  EXPECT_EQ(HMHost_AlertText(0, text, sizeof text), -1);
  // The calls that need no main thread answer.
  EXPECT_GE(HMHost_MediaTime(), 0);
  EXPECT_EQ(HMHost_TerminateRequests(), 0);
}

TEST_F(HostLibraryTest, OffTheMainThreadNothingIsDone) {
  ASSERT_EQ(HMHost_CreateApplication(), 1);
  ASSERT_EQ(HMHost_CreateGameWindow(64, 48), 1);
  // No expected answer is -1, so finding 0 in these afterwards shows that the thread ran the call
  // and got a refusal.
  int32_t created = -1, window = -1, ran = -1, drained = -1, colored = -1;
  // The thread writes to these locals by reference. Joining it in the same statement ends those
  // writes before the checks read them.
  std::thread([&] {
    created = HMHost_CreateApplication();
    window = HMHost_CreateGameWindow(64, 48);
    ran = HMHost_RunOnce();
    drained = HMHost_Drain();
    // Window 1 exists and the colour is a valid one, which leaves the calling thread as the reason
    // for the refusal.
    colored = HMHost_SetGameColor(1, 1, 0, 0, 1);
  }).join();
  EXPECT_EQ(created, 0);
  EXPECT_EQ(window, 0);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(drained, 0);
  EXPECT_EQ(colored, 0);
  // The main thread is still the main thread.
  EXPECT_EQ(HMHost_CreateApplication(), 1);
  // Getting number 2 shows that the creation refused on the other thread used up no window number.
  EXPECT_EQ(HMHost_CreateGameWindow(32, 32), 2);
}

TEST_F(HostLibraryTest, UnknownWindowsAndWrongBuffersAreRefused) {
  ASSERT_EQ(HMHost_CreateApplication(), 1);
  ASSERT_EQ(HMHost_CreateGameWindow(8, 6), 1);
  // Exactly what the window needs: 8 * 6 pixels of 4 bytes, 192 in all, in rows of 32.
  std::vector<uint8_t> pixels(8 * 6 * 4);
  // Each case departs in one respect from a call that works (window 1, 8 by 6, 32 bytes a row), so
  // a failure points to a single check. Keep new cases to one change as well.
  const struct {
    const char* name;
    int32_t window, width, height, rowBytes;
    uint8_t* buffer;
  } kCases[] = {
      {"window 0", 0, 8, 6, 32, pixels.data()},
      {"window -1", -1, 8, 6, 32, pixels.data()},
      {"a window not made", 2, 8, 6, 32, pixels.data()},
      {"no buffer", 1, 8, 6, 32, nullptr},
      {"narrower than the window", 1, 7, 6, 32, pixels.data()},
      {"shorter than the window", 1, 8, 5, 32, pixels.data()},
      {"rows shorter than width * 4", 1, 8, 6, 31, pixels.data()},
      {"negative rows", 1, 8, 6, -32, pixels.data()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HMHost_RenderWindowRGBA(c.window, -1, c.buffer, c.width, c.height, c.rowBytes), 0);
  }
  // The same call with nothing wrong succeeds, so the refusals above come from the altered
  // argument and not from a call that fails whatever it is given.
  EXPECT_EQ(HMHost_RenderWindowRGBA(1, -1, pixels.data(), 8, 6, 32), 1);

  // 40000 by 2 is only 80000 pixels, so this case is about the length of one side and not about
  // the area.
  const struct {
    const char* name;
    int32_t width, height;
  } kSizes[] = {{"zero wide", 0, 6}, {"negative", 8, -1}, {"past the side limit", 40000, 2}};
  for (const auto& c : kSizes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HMHost_CreateGameWindow(c.width, c.height), 0);
  }
  // 31 is one byte short of the 8 * 4 a row needs.
  EXPECT_EQ(HMHost_SetGameImage(1, pixels.data(), 8, 6, 31), 0);
  EXPECT_EQ(HMHost_SetGameImage(1, nullptr, 8, 6, 32), 0);
  // Window 3 does not exist: one window was made, and the three bad sizes gave none.
  EXPECT_EQ(HMHost_SetGameColor(3, 1, 1, 1, 1), 0);
  EXPECT_EQ(HMHost_SendPinch(nullptr, 2, 0), 0);
  TempDir dir;
  // The qualities 0 and 101 are both refused, and the check after them shows that a refused call
  // leaves no file at the path.
  EXPECT_EQ(HMHost_RenderWindowJPEG(1, -1, dir.path("q.jpg").c_str(), 0), 0);
  EXPECT_EQ(HMHost_RenderWindowJPEG(1, -1, dir.path("q.jpg").c_str(), 101), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path("q.jpg")));
  EXPECT_EQ(HMHost_RenderWindowPNG(1, -1, nullptr), 0);
}

TEST_F(HostLibraryTest, TheGameFrameRendersUpright) {
  ASSERT_EQ(HMHost_CreateApplication(), 1);
  const int32_t window = HMHost_CreateGameWindow(4, 2);
  ASSERT_EQ(window, 1);
  int32_t w = 0, h = 0;
  ASSERT_EQ(HMHost_WindowSize(window, &w, &h), 1);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 2);

  // A colour, then an image whose top row is red and bottom row blue,
  // rows padded to 20 bytes on both sides.
  std::vector<uint8_t> out(2 * 20, 0xEE);
  ASSERT_EQ(HMHost_SetGameColor(window, 0, 1, 0, 1), 1);
  // Rows are 20 bytes: 4 pixels of 4 bytes, then 4 bytes of padding. The 0xEE fill shows whether
  // the padding is written, and byte 16 is the first one past the top row's pixels.
  ASSERT_EQ(HMHost_RenderWindowRGBA(window, -1, out.data(), 4, 2, 20), 1);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{0, 255, 0, 255}));
  EXPECT_EQ(out[16], 0xEE) << "the padding past width * 4 is not the host's";
  // A translucent frame comes back straight, not premultiplied.
  ASSERT_EQ(HMHost_SetGameColor(window, 0.8f, 0.4f, 0.2f, 0.5f), 1);
  ASSERT_EQ(HMHost_RenderWindowRGBA(window, -1, out.data(), 4, 2, 20), 1);
  // 0.8, 0.4 and 0.2 of 255 are 204, 102 and 51. Premultiplied by the alpha of 0.5, red would be
  // near 102 instead. Undoing that multiplication enlarges rounding errors, hence the tolerance of
  // 2.
  EXPECT_NEAR(out[0], 204, 2);
  EXPECT_NEAR(out[1], 102, 2);
  EXPECT_NEAR(out[2], 51, 2);
  EXPECT_NEAR(out[3], 128, 1);

  std::vector<uint8_t> image(2 * 20, 0);
  // The top row starts at byte 0 and the bottom row at byte 20. Offset 0 in a pixel is red, 2 is
  // blue and 3 is alpha, which is set to opaque in both rows.
  for (int x = 0; x < 4; ++x) {
    image[x * 4 + 0] = 255;
    image[20 + x * 4 + 2] = 255;
    image[x * 4 + 3] = image[20 + x * 4 + 3] = 255;
  }
  ASSERT_EQ(HMHost_SetGameImage(window, image.data(), 4, 2, 20), 1);
  ASSERT_EQ(HMHost_RenderWindowRGBA(window, -1, out.data(), 4, 2, 20), 1);
  // The loose bounds tell red from blue without asking for exact values. A frame drawn upside down
  // would have blue at out[0..3] and fail all four checks.
  EXPECT_GT(out[0], 200);       // top row red
  EXPECT_LT(out[2], 60);
  EXPECT_GT(out[20 + 2], 200);  // bottom row blue
  EXPECT_LT(out[20 + 0], 60);

  // A click lands on the game's view; outside the window it lands nowhere.
  EXPECT_EQ(HMHost_Click(window, 1, 1), 1);
  EXPECT_EQ(HMHost_Click(window, 50, 50), 0);

  TempDir dir;
  const std::string png = dir.path("frame.png");
  ASSERT_EQ(HMHost_RenderWindowPNG(window, -1, png.c_str()), 1);
  std::ifstream file(png, std::ios::binary);
  char magic[8] = {};
  file.read(magic, 8);
  // A PNG file starts with a byte that is not a letter, followed by the letters P, N, G, so the
  // comparison starts at magic + 1.
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

TEST_F(HostLibraryTest, WithoutAnAlertOrPanelTheQueriesSayNone) {
  ASSERT_EQ(HMHost_CreateApplication(), 1);
  // Filled beforehand so that the comparison below can show that an answer of -1 leaves the
  // caller's buffer alone.
  char text[16] = "unchanged";
  EXPECT_EQ(HMHost_AlertText(0, text, sizeof text), -1);
  EXPECT_STREQ(text, "unchanged");
  EXPECT_EQ(HMHost_AlertWindow(), -1);
  EXPECT_EQ(HMHost_PressAlertButton(0), 0);
  EXPECT_EQ(HMHost_OpenPanelMessage(text, sizeof text), -1);
}

}  // namespace
