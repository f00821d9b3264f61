/* A small native host of the installed plain layout, built once with
 * pkg-config and once with find_package(Hollowmere): it links every library,
 * plays the window server through libhmhost, and checks that each library
 * answers through its header: versions and source hashes, a pinch read back
 * from GesturePad, two rendered snapshots made into a timelapse, a few
 * recorded frames, the critter overlay opened over the game window.
 *
 *   host_check <expected version> <scratch folder>
 *
 * Exit status 0 when every check holds; each failure is one line on
 * standard error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "hollowmere/capture.h"
#include "hollowmere/critters.h"
#include "hollowmere/gestures.h"
#include "hollowmere/host.h"
#include "hollowmere/timelapse.h"
#include "hollowmere/version.h"

static int failures = 0;

static void Check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "host_check: %s\n", what);
    ++failures;
  }
}

static int IsSourceHash(const char* text) {
  return text && strncmp(text, "source-sha256:", 14) == 0 && strlen(text) == 78;
}

static long FileSize(const char* path) {
  struct stat s;
  return stat(path, &s) == 0 ? (long)s.st_size : -1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: host_check <expected version> <scratch folder>\n");
    return 2;
  }
  const char* scratch = argv[2];
  Check(strcmp(HOLLOWMERE_VERSION, argv[1]) == 0, "version.h names another version");
  Check(HMCritters_Version() == 2 && HMPicture_Version() == 1 && HMTimelapse_Version() == 1 &&
            HMCapture_Version() == 1 && HMTrackpad_Version() == 2 && HMHost_Version() == 1,
        "an interface version is not the one documented");
  Check(IsSourceHash(HMCritters_SourceHash()) && IsSourceHash(HMTimelapse_SourceHash()) &&
            IsSourceHash(HMCapture_SourceHash()) && IsSourceHash(HMTrackpad_SourceHash()),
        "a source hash is not \"source-sha256:\" and 64 digits");
  Check(HMTrackpad_EventSize() == (int32_t)sizeof(HMTrackpadEvent), "the record sizes differ");

  Check(HMHost_CreateApplication() == 1, "HMHost_CreateApplication");
  const int32_t window = HMHost_CreateGameWindow(64, 48);
  Check(window == 1, "HMHost_CreateGameWindow");
  Check(HMCritters_Open(30) == 1, "HMCritters_Open over the game window");

  /* A pinch through the application's dispatch, read back from the ring. */
  Check(HMTrackpad_Start() == 1, "HMTrackpad_Start");
  const double pinch[2] = {0.25, 0.5};
  Check(HMHost_SendPinch(pinch, 2, HMHOST_MODIFIER_SHIFT) == 5, "HMHost_SendPinch");
  HMTrackpadEvent records[8];
  const int32_t read = HMTrackpad_Read(records, 8);
  Check(read == 5, "HMTrackpad_Read: not the pinch's five records");
  double sum = 0;
  for (int32_t i = 0; i < read; ++i) {
    Check(records[i].kind == 2 && records[i].modifiers == 1, "a record is not a shifted magnify");
    sum += records[i].value;
  }
  Check(sum == 0.75, "the pinch's changes of scale");
  HMTrackpad_Stop();

  /* Two snapshots, red then blue, made into a timelapse. */
  char red[512], blue[512], movie[512], recording[512], error[256] = "";
  snprintf(red, sizeof red, "%s/red.jpg", scratch);
  snprintf(blue, sizeof blue, "%s/blue.jpg", scratch);
  snprintf(movie, sizeof movie, "%s/timelapse.mp4", scratch);
  snprintf(recording, sizeof recording, "%s/recording.mp4", scratch);
  HMHost_SetGameColor(window, 1, 0, 0, 1);
  Check(HMHost_RenderWindowJPEG(window, -1, red, 90) == 1, "HMHost_RenderWindowJPEG");
  HMHost_SetGameColor(window, 0, 0, 1, 1);
  Check(HMHost_RenderWindowJPEG(window, -1, blue, 90) == 1, "HMHost_RenderWindowJPEG");
  const char* const snapshots[2] = {red, blue};
  Check(HMTimelapse_EncodeJpegs(movie, snapshots, 2, 64, 48, 2, 0, error, sizeof error) == 1,
        error[0] ? error : "HMTimelapse_EncodeJpegs");
  Check(FileSize(movie) > 0, "no timelapse movie");

  /* A few rendered frames recorded; a frame the encoder is not ready for is
   * offered again. */
  uint8_t* frame = malloc(64 * 48 * 4);
  Check(frame != NULL, "no memory");
  Check(HMCapture_Start(recording, 64, 48, 30, 1000000) == 1, HMCapture_LastError());
  for (int i = 0; frame && i < 3; ++i) {
    HMHost_SetGameColor(window, 0, (float)i / 3, 0, 1);
    HMHost_RunOnce();
    Check(HMHost_RenderWindowRGBA(window, -1, frame, 64, 48, 64 * 4) == 1,
          "HMHost_RenderWindowRGBA");
    int appended = 0;
    for (int attempt = 0; attempt < 500 && appended == 0; ++attempt) {
      appended = HMCapture_Append(frame, 64, 48, 64 * 4, 0, i / 30.0);
      if (appended == 0) HMHost_RunFor(0.01);
    }
    Check(appended == 1, "HMCapture_Append");
  }
  free(frame);
  Check(HMCapture_Finish() == 1, HMCapture_LastError());
  Check(HMCapture_Appended() == 3, "HMCapture_Appended");
  Check(FileSize(recording) > 0, "no recording");

  HMCritters_Close(1);
  Check(HMCritters_IsOpen() == 0, "HMCritters_Close");
  if (failures == 0) printf("host_check: Hollowmere %s, every check held\n", HOLLOWMERE_VERSION);
  return failures == 0 ? 0 : 1;
}
