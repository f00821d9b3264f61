/* HollowmereCritters: critters and one picture as layers over the game's
 * view, the quit alert, and the engine's Metal command-buffer watch.
 *
 * Threads: every HMCritters_, HMPicture_ and HMAlert_ call belongs on the
 * application's main thread, which also runs the library's deferred work
 * (delayed removals, applying a decoded picture, the alert's completion).
 * The engine calls UnityPluginLoad and UnityPluginUnload; the HMMetal_
 * queries may come from any thread.
 *
 * Results: 1 for success, 0 for failure or nothing done. A failing critter
 * or picture call leaves a short lower-case message in the problem text
 * (HMCritters_Problem). Texts returned by pointer belong to the library and
 * stay valid while it is loaded; copy them before the next call. Buffers
 * passed in are read only during the call. */
#ifndef HOLLOWMERE_CRITTERS_H
#define HOLLOWMERE_CRITTERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One keyframe of the picture's pan and zoom: 12 bytes, packed, native byte
 * order. Keyframe i of n sits at i / (n - 1) of the pan period. */
typedef struct PictureKeyframe {
  float scale; /* uniform zoom about the box centre; 1 covers the box exactly */
  float x;     /* shift as a fraction of the box width, positive moves right */
  float y;     /* shift as a fraction of the box height, positive moves down */
} PictureKeyframe;

/* The engine's interface registry (its plug-in interface header defines it),
 * and its render-event callback type: called on the engine's render thread
 * with the event id that the game issued. */
typedef struct IUnityInterfaces IUnityInterfaces;
typedef void (*UnityRenderingEvent)(int eventId);

/* ---- Shell ---------------------------------------------------------------- */

/* The interface version: always 2. Any thread. */
int32_t HMCritters_Version(void);
/* "source-sha256:" and 64 lowercase hexadecimal digits, fixed at build time.
 * Any thread. */
const char* HMCritters_SourceHash(void);
/* The problem text: the latest failure of a critter or picture call, empty
 * when none; cleared only by a successful HMCritters_Open or HMPicture_Open.
 * The same address for the life of the library. */
const char* HMCritters_Problem(void);
/* 1 from a successful HMCritters_Open until the overlay is discarded, else 0. */
int32_t HMCritters_IsOpen(void);

/* ---- Critter host ----------------------------------------------------------- */

/* Opens the critter overlay over the game view at rate critter frames per
 * second (1 or more), discarding what an earlier open left. 1 opened; 0 with
 * "bad rate" or "no game window". */
int32_t HMCritters_Open(int32_t rate);
/* Closes the overlay: at once when immediately is not 0, else once a running
 * fade has ended. */
void HMCritters_Close(int32_t immediately);
/* Fades the whole overlay out over seconds (once per open). */
void HMCritters_Fade(float seconds);
/* Hides every critter and drops the queued chunks; the next submission
 * anchors the clock afresh. Layers, images and the fade stay. */
void HMCritters_Reset(void);
/* The critter frame on screen now, or -1 while the clock is not anchored. */
double HMCritters_Clock(void);
/* Sprite layers plus shadow layers in the pools. */
int32_t HMCritters_LayerCount(void);
/* Chunks queued. */
uint64_t HMCritters_ChunkCount(void);

/* ---- Images and chunks ------------------------------------------------------ */

/* Stages rowCount rows of width * 4 RGBA bytes, packed, as rows firstRow on of
 * a width by height image of kind 0 (sprite atlas) or 1 (shadow); with flip
 * not 0 the caller's rows run bottom to top. 1 staged; 0 with "bad image rows"
 * and nothing changed. */
int32_t HMCritters_ImageRows(int32_t kind, int32_t width, int32_t height, const void* pixels,
                             int32_t firstRow, int32_t rowCount, int32_t flip);
/* Makes the staged image of kind the one every layer of that kind shows.
 * 1 made and applied; 0 with "image has no rows" or "CGImageCreate failed". */
int32_t HMCritters_ImageDone(int32_t kind);
/* Schedules a chunk record of floatCount floats for a screen of screenWidth
 * by screenHeight game pixels; the first chunk after an open or reset anchors
 * the critter clock. 1 accepted; 0 with "submit without open",
 * "bad screen size" or "bad chunk". */
int32_t HMCritters_Submit(const float* data, int32_t floatCount, int32_t screenWidth,
                          int32_t screenHeight);

/* ---- Picture ------------------------------------------------------------------ */

/* The picture family's interface version: always 1. Any thread. */
int32_t HMPicture_Version(void);
/* A diagnostic line about the last open; owned by the library. */
const char* HMPicture_Info(void);
/* 0 none, 1 decoding, 2 shown, -1 the bytes did not decode. */
int32_t HMPicture_State(void);
/* The picture's age in seconds (its start age included), or -1.0 while none
 * is open. */
double HMPicture_Age(void);
/* 1 while the picture's host view exists, else 0. */
int32_t HMPicture_IsOpen(void);
/* Shows the image file in bytes (length bytes, copied before the call
 * returns) over the game view, decoded on a global queue; startAge seconds
 * old, fading in over fadeInSeconds, over a backdrop of the given colour.
 * 1 set up and decoding; 0 with "no picture bytes" or "no game window". A
 * decode that fails later leaves state -1 and "the picture did not decode". */
int32_t HMPicture_Open(const void* bytes, int32_t length, double startAge, float fadeInSeconds,
                       float red, float green, float blue, float alpha);
/* Places the picture in a box of a designWidth by designHeight space stretched
 * over the game view (origin top left), with an optional rounded hole (width
 * and height above 0), panned and zoomed along keyframeCount (2 or more)
 * keyframes over panPeriod seconds, repeated. 1 placed; 0 with
 * "place without open", "bad place" or "no view size". */
int32_t HMPicture_Place(int32_t designWidth, int32_t designHeight,
                        const PictureKeyframe* keyframes, int32_t keyframeCount, float boxX,
                        float boxY, float boxWidth, float boxHeight, float holeX, float holeY,
                        float holeWidth, float holeHeight, float holeRadius, float panPeriod);
/* Fades the picture out over seconds. */
void HMPicture_Fade(float seconds);
/* Closes the picture: at once when immediately is not 0, else once a running
 * fade has ended. */
void HMPicture_Close(int32_t immediately);

/* ---- Quit alert ------------------------------------------------------------------ */

/* Shows a two-button alert as a sheet on the game's window; its second button
 * asks the application to terminate. A null text stands for an empty message
 * or information and for the buttons "OK" and "Quit". Always 1, also when an
 * alert is already open (nothing is done then). */
int32_t HMAlert_Show(const char* message, const char* information, const char* firstButton,
                     const char* secondButton);
/* Closes the alert, if one is open, without quitting. */
void HMAlert_Close(void);
/* 1 while the alert is open, else 0. */
int32_t HMAlert_IsOpen(void);

/* ---- Metal watch ----------------------------------------------------------------- */

/* Called by the engine with its interface registry when it loads the
 * library, and when it unloads it. */
void UnityPluginLoad(IUnityInterfaces* interfaces);
void UnityPluginUnload(void);
/* 1 when the engine renders with Metal and the watch can run, else 0. Any
 * thread. */
int32_t HMMetal_Ready(void);
/* The render-event callback to hand to the engine's render-event call; it
 * watches the current command buffer, on the engine's render thread. */
UnityRenderingEvent HMMetal_Event(void);
/* Index 0 buffers watched, 1 finished, 2 failed, 3 the last failure's error
 * code; -1 for any other index. Any thread. */
int64_t HMMetal_Count(int32_t index);
/* Copies the last GPU error's text into buffer (at most size - 1 bytes, always
 * terminated) and returns the bytes copied; 0 when buffer is null or size is
 * 0 or less. Any thread. */
int64_t HMMetal_LastError(char* buffer, int32_t size);

#ifdef __cplusplus
} /* extern "C" */
#endif

#if defined(__cplusplus)
static_assert(sizeof(PictureKeyframe) == 12, "PictureKeyframe is 12 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(PictureKeyframe) == 12, "PictureKeyframe is 12 bytes");
#endif

#endif /* HOLLOWMERE_CRITTERS_H */
