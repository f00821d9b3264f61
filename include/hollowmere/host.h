/* libhmhost: what the engine and the window server do around the plug-ins,
 * as plain C calls, for a host that is not written in C++ (a managed game's
 * runtime, a script) or that links nothing else of the platform: create the
 * application and game windows, pump the main loop, drive the media clock,
 * send scroll, pinch and rotate events, see and answer the quit alert and
 * the open panel, and render a window into a PNG, a JPEG or RGBA pixels.
 *
 * Threads: HMHost_CreateApplication makes the calling thread the
 * application's main thread, and every other call but HMHost_Version,
 * HMHost_MediaTime and HMHost_TerminateRequests belongs on it; called from
 * another thread, or before the application exists, a call does nothing and
 * returns 0 (-1 where -1 means none).
 *
 * Windows are numbered from 1 in the order they are made; a number stays
 * valid for the process. Results: 1 for success, 0 for failure or nothing
 * done. Texts written into a caller's buffer are cut to size - 1 bytes and
 * terminated (nothing is written when the buffer is null or size is 0 or
 * less), and the call returns the whole text's length. */
#ifndef HOLLOWMERE_HOST_H
#define HOLLOWMERE_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version: 1. Any thread. */
int32_t HMHost_Version(void);

/* ---- Application and windows ------------------------------------------------ */

/* Creates the application once per process; the calling thread becomes its
 * main thread. 1 when the application exists and the caller is its main
 * thread (also on a later call from that thread), else 0. */
int32_t HMHost_CreateApplication(void);
/* How often a plug-in asked the application to terminate (the quit alert's
 * second button). Terminating is left to the host. Any thread. */
int32_t HMHost_TerminateRequests(void);
/* A visible game window of width by height points (one pixel a point), made
 * main and key, whose game frame is a plain colour until set otherwise.
 * Returns its number, or 0. */
int32_t HMHost_CreateGameWindow(int32_t width, int32_t height);
/* The game's own frame of a window, drawn beneath every overlay: a colour
 * (components 0 to 1, sRGB). */
int32_t HMHost_SetGameColor(int32_t window, float red, float green, float blue, float alpha);
/* ... or height rows of width straight RGBA pixels, rowBytes apart, row 0 at
 * the top, stretched over the view (copied before the call returns). */
int32_t HMHost_SetGameImage(int32_t window, const uint8_t* pixels, int32_t width, int32_t height,
                            int32_t rowBytes);
/* Resizes a window; its content follows. */
int32_t HMHost_ResizeWindow(int32_t window, int32_t width, int32_t height);
/* A left click at x, y points from the window's top-left corner, delivered to
 * the view under it. 1 when it reached the game's own view, 0 otherwise. */
int32_t HMHost_Click(int32_t window, double x, double y);

/* ---- Main loop and clock ------------------------------------------------------ */

/* One turn of the main loop: runs the main-queue work and the timers that are
 * due and commits the layer changes. Returns the tasks run. */
int32_t HMHost_RunOnce(void);
/* Turns until no work is due. */
int32_t HMHost_Drain(void);
/* Turns the main loop for seconds of real time, waiting for work between
 * turns. */
int32_t HMHost_RunFor(double seconds);
/* Turns until done(context) returns non-zero, or timeoutSeconds of real time
 * have passed; returns 1 when done, else 0. done runs on the main thread. */
int32_t HMHost_RunUntil(int32_t (*done)(void* context), void* context, double timeoutSeconds);
/* The media clock in seconds, as the plug-ins read it. Any thread. */
double HMHost_MediaTime(void);
/* Switches the media clock to manual at t seconds, advances it (and drains
 * the main loop), or switches back to the real clock. */
int32_t HMHost_SetManualClock(double t);
int32_t HMHost_AdvanceClock(double seconds);
int32_t HMHost_UseRealClock(void);

/* ---- Gestures ------------------------------------------------------------------ */

/* Phase bits of gesture and scroll events. */
#define HMHOST_PHASE_NONE 0
#define HMHOST_PHASE_BEGAN 1
#define HMHOST_PHASE_STATIONARY 2
#define HMHOST_PHASE_CHANGED 4
#define HMHOST_PHASE_ENDED 8
#define HMHOST_PHASE_CANCELLED 16
#define HMHOST_PHASE_MAY_BEGIN 32
/* Modifier flags of events. */
#define HMHOST_MODIFIER_SHIFT (1u << 17)
#define HMHOST_MODIFIER_CONTROL (1u << 18)
#define HMHOST_MODIFIER_OPTION (1u << 19)
#define HMHOST_MODIFIER_COMMAND (1u << 20)

/* Each sends events through the application's event dispatch, time-stamped
 * now: local monitors see them first, then the key window's content view.
 * The single ones return 1 when the event was sent. */
/* A scroll: deltas in points when precise is not 0 (a trackpad), else in
 * lines (a wheel); inverted not 0 for the natural direction. */
int32_t HMHost_SendScroll(double deltaX, double deltaY, int32_t phase, int32_t momentumPhase,
                          int32_t precise, int32_t inverted, uint64_t modifierFlags);
/* A magnify event (magnification is the change of scale) and a rotate event
 * (degrees). */
int32_t HMHost_SendMagnify(double magnification, int32_t phase, uint64_t modifierFlags);
int32_t HMHost_SendRotate(float degrees, int32_t phase, uint64_t modifierFlags);
/* Whole gestures: may begin, began, one changed event per value, ended.
 * Return the events sent (count + 3), or 0. */
int32_t HMHost_SendPinch(const double* magnifications, int32_t count, uint64_t modifierFlags);
int32_t HMHost_SendRotation(const float* degrees, int32_t count, uint64_t modifierFlags);

/* ---- The quit alert ---------------------------------------------------------------- */

/* A text of the alert on screen: which 0 its message, 1 its informative
 * text, 2 and on its buttons in order. Returns the text's length, or -1 when
 * no alert is shown or it has no such text. */
int32_t HMHost_AlertText(int32_t which, char* buffer, int32_t size);
/* The number of the window the alert on screen is a sheet on; 0 when it is
 * not a sheet on a window of this host; -1 when no alert is shown. */
int32_t HMHost_AlertWindow(void);
/* Presses button index (0 the first) of the alert on screen, as the user
 * does; its completion runs before this returns. Returns the button's
 * response (1000 + index), or 0 when there is no such alert or button. */
int32_t HMHost_PressAlertButton(int32_t index);

/* ---- The open panel ------------------------------------------------------------------ */

/* From now on every open panel is answered as soon as it shows: with OK and
 * the paths in paths (one a line) when response is 1, else cancelled. An
 * answer that the panel refuses (a folder, a file of a type it does not
 * allow, several files where it takes one) cancels it, and the refusal is
 * kept for HMHost_OpenPanelRefusal. Without this call panels cancel at once. */
int32_t HMHost_AnswerOpenPanels(int32_t response, const char* paths);
/* Panels shown so far. */
int32_t HMHost_OpenPanelCount(void);
/* The message of the last panel shown, or -1 when none was. */
int32_t HMHost_OpenPanelMessage(char* buffer, int32_t size);
/* Why the last panel refused its answer, or -1 when it did not. */
int32_t HMHost_OpenPanelRefusal(char* buffer, int32_t size);

/* ---- Rendering ------------------------------------------------------------------------ */

/* A window's size in pixels. */
int32_t HMHost_WindowSize(int32_t window, int32_t* width, int32_t* height);
/* Renders a window as the screen shows it at mediaTime (below 0: now): the
 * game's frame, then every overlay at its animated values. Written to a PNG,
 * to a JPEG of quality 1 to 100 (as the engine saves a snapshot; written
 * beside the path and moved into place), or into pixels as straight RGBA,
 * row 0 at the top, rows rowBytes apart (width and height must be the
 * window's size, rowBytes at least width * 4). */
int32_t HMHost_RenderWindowPNG(int32_t window, double mediaTime, const char* path);
int32_t HMHost_RenderWindowJPEG(int32_t window, double mediaTime, const char* path,
                                int32_t quality);
int32_t HMHost_RenderWindowRGBA(int32_t window, double mediaTime, uint8_t* pixels, int32_t width,
                                int32_t height, int32_t rowBytes);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HOLLOWMERE_HOST_H */
