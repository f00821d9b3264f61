/* GesturePad: the scroll, magnify and rotate events that the application
 * dispatches, queued as 40-byte records in a ring of 512 that the game reads
 * in batches, oldest first. Events are only observed: each goes on to the
 * game's view. A full ring gives up its oldest record and counts it.
 *
 * Threads: HMTrackpad_Start and HMTrackpad_Stop work on the application's
 * main thread and hand their work to the main queue when called elsewhere
 * (the last call wins); HMTrackpad_SendScrollForTest works only on the main
 * thread; the other calls may come from any thread at any time. */
#ifndef HOLLOWMERE_GESTURES_H
#define HOLLOWMERE_GESTURES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One gesture: 40 bytes, little-endian, no gaps. Phases are bit values:
 * 0 none, 1 began, 2 stationary, 4 changed, 8 ended, 16 cancelled,
 * 32 may begin. */
typedef struct HMTrackpadEvent {
  int32_t kind;          /* 1 scroll, 2 magnify, 3 rotate */
  int32_t phase;         /* the event's gesture phase */
  int32_t momentumPhase; /* scroll: its momentum phase; else 0 */
  int32_t flags;         /* scroll: bit 0 precise deltas, bit 1 direction inverted; else 0 */
  int32_t modifiers;     /* bit 0 Shift, 1 Control, 2 Option, 3 Command */
  float deltaX;          /* scroll: scrolling deltas; else 0 */
  float deltaY;
  float value;      /* magnify: change of scale; rotate: degrees; scroll: 0 */
  double timestamp; /* seconds since the system started */
} HMTrackpadEvent;

/* The interface version: always 2. */
int32_t HMTrackpad_Version(void);
/* The size of the record the library writes: always 40. */
int32_t HMTrackpad_EventSize(void);
/* "source-sha256:" and 64 lowercase hexadecimal digits, fixed at build time. */
const char* HMTrackpad_SourceHash(void);

/* Starts watching. 1 running (now or already); 2 called off the main thread,
 * the start handed to the main queue; 0 not started (no application, or no
 * monitor could be installed). A start that installs the watch, and a stop,
 * empty the ring. */
int32_t HMTrackpad_Start(void);
/* Stops watching; no record lands after it has returned on the main thread. */
void HMTrackpad_Stop(void);
/* 1 while the watch runs, else 0. */
int32_t HMTrackpad_Running(void);
/* Moves up to maxRecords of the oldest records into records; returns how
 * many, 0 to maxRecords. */
int32_t HMTrackpad_Read(HMTrackpadEvent* records, int32_t maxRecords);
/* Records lost to a full ring since the last start or stop; stops at the
 * int32 maximum. */
int32_t HMTrackpad_Dropped(void);

/* For tests: sends a vertical scroll through the application's event
 * dispatch (main thread only): kind 1 pixels with phase "may begin", 2 lines,
 * 3 pixels with momentum. 1 sent; 0 nothing sent. */
int32_t HMTrackpad_SendScrollForTest(int32_t kind, int32_t amount);
/* For tests: queues a magnify (kind 2) or rotate (3) record of value while
 * the watch runs. 1 queued; 0 nothing queued. */
int32_t HMTrackpad_RecordForTest(int32_t kind, float value);

#ifdef __cplusplus
} /* extern "C" */
#endif

#if defined(__cplusplus)
static_assert(sizeof(HMTrackpadEvent) == 40, "HMTrackpadEvent is 40 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(HMTrackpadEvent) == 40, "HMTrackpadEvent is 40 bytes");
#endif

#endif /* HOLLOWMERE_GESTURES_H */
