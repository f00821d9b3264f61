/* HollowmereTimelapse: image snapshots (JPEG; PNG, GIF and TIFF also decode)
 * to an H.264 MP4 in which every frame is a key frame, and one snapshot
 * appended to such a movie without re-encoding the frames it holds.
 *
 * Threads: every call runs on the caller's thread and keeps no state between
 * calls, so calls on different files may run at once on different threads.
 * The two working calls block until the movie is written (in the worst case
 * about 30 seconds a frame and 60 for finishing): keep them off the game's
 * main thread.
 *
 * Paths are NUL-terminated UTF-8. A movie is written beside its output path
 * and moved into place only when complete. On failure a message, cut to
 * errorBufferSize - 1 bytes and terminated, goes into errorBuffer (nothing
 * when it is null or errorBufferSize is 0 or less); on success the buffer is
 * not touched. */
#ifndef HOLLOWMERE_TIMELAPSE_H
#define HOLLOWMERE_TIMELAPSE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version: always 1. */
int32_t HMTimelapse_Version(void);
/* "source-sha256:" and 64 lowercase hexadecimal digits, fixed at build time. */
const char* HMTimelapse_SourceHash(void);

/* Writes count images, jpegPaths[0] first, as a width by height movie at fps
 * frames per second (below 2 means 1); bitRate in bits per second, 0 or less
 * for the default. 1 when the whole movie stands at outputPath; 0 with a
 * message. */
int32_t HMTimelapse_EncodeJpegs(const char* outputPath, const char* const* jpegPaths,
                                int32_t count, int32_t width, int32_t height, int32_t fps,
                                int32_t bitRate, char* errorBuffer, int32_t errorBufferSize);

/* Writes existingPath's frames unchanged, then jpegPath encoded as one more
 * frame, to outputPath (which must not be existingPath; existingPath is only
 * read). expectedFrames 1 or more is the number of frames the caller expects
 * existingPath to hold. 1 written; 0 with a message (bad arguments, the new
 * frame did not encode, the writer failed); -2 with a message when the movie
 * cannot be extended this way and must be built anew with
 * HMTimelapse_EncodeJpegs. */
int32_t HMTimelapse_AppendJpeg(const char* existingPath, const char* jpegPath,
                               const char* outputPath, int32_t width, int32_t height, int32_t fps,
                               int32_t bitRate, int32_t expectedFrames, char* errorBuffer,
                               int32_t errorBufferSize);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HOLLOWMERE_TIMELAPSE_H */
