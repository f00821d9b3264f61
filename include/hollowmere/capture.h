/* ReportCapture: records the game's frames into an H.264 MP4, and shows the
 * open panel for image and movie files.
 *
 * Threads: the recorder's calls run on the caller's thread, one thread at a
 * time, and never wait for the encoder (a frame it is not ready for is
 * dropped and counted); only HMCapture_Finish blocks, for up to 30 seconds.
 * The open panel runs on the application's main thread; a caller elsewhere
 * waits until the user has closed it.
 *
 * While recording to <folder>/<name>, the movie is written in fragments to
 * the hidden file <folder>/.<name>.XXXXXX.partial, which a crash leaves
 * behind with every frame up to its last whole fragment; a finished
 * recording is moved to <folder>/<name>. */
#ifndef HOLLOWMERE_CAPTURE_H
#define HOLLOWMERE_CAPTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version: always 1. Any thread. */
int32_t HMCapture_Version(void);
/* "source-sha256:" and 64 lowercase hexadecimal digits, fixed at build time.
 * Any thread. */
const char* HMCapture_SourceHash(void);
/* The sentence that says why the last call failed; empty after a successful
 * start. The same address while the library is loaded. */
const char* HMCapture_LastError(void);

/* Starts recording width by height frames to path (NUL-terminated UTF-8), at
 * framesPerSecond and bitRate bits per second. 1 recording; 0 with a text in
 * HMCapture_LastError. */
int32_t HMCapture_Start(const char* path, int32_t width, int32_t height,
                        int32_t framesPerSecond, int32_t bitRate);
/* Appends a frame of height rows of width RGBA pixels, rowBytes apart (row 0
 * at the top, or at the bottom when flipRows is not 0), shown at seconds on
 * the caller's clock (rising from frame to frame). The pixels are read during
 * the call only. 1 appended; 0 dropped because the encoder is behind (counted,
 * no text); -1 failed, with a text in HMCapture_LastError. */
int32_t HMCapture_Append(const uint8_t* pixels, int32_t width, int32_t height, int32_t rowBytes,
                         int32_t flipRows, double seconds);
/* Frames appended, and frames dropped, in the current or last recording. */
int32_t HMCapture_Appended(void);
int32_t HMCapture_Dropped(void);
/* Completes the movie and moves it to its path. 1 complete; 0 failed or
 * nothing to finish, with a text in HMCapture_LastError. */
int32_t HMCapture_Finish(void);

/* Shows the open panel in directory with message, for one or more image or
 * movie files. n >= 1: the user chose n files, whose paths, each followed by
 * "\n", are in result (resultSize bytes, terminator included); 0 cancelled;
 * -1 the paths do not fit. result is written whole or not at all. */
int32_t HMCapture_OpenPanel(const char* directory, const char* message, char* result,
                            int32_t resultSize);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HOLLOWMERE_CAPTURE_H */
