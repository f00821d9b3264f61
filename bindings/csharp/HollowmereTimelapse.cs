// HollowmereTimelapse: JPEG snapshots to an H.264 MP4 in which every frame is
// a key frame, and one snapshot appended to such a movie without re-encoding.
//
// Both calls run on the caller's thread and block it until the movie is
// written; call them off the game's main thread. Paths are UTF-8.
using System;
using System.Runtime.InteropServices;

namespace Hollowmere.Native
{
    public static class HollowmereTimelapse
    {
        public const string Library = "HollowmereTimelapse";
        const CallingConvention Convention = CallingConvention.Cdecl;

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMTimelapse_Version();  // 1

        // "source-sha256:" and 64 lowercase hexadecimal digits; owned by the library.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern IntPtr HMTimelapse_SourceHash();

        // 1 when the movie is written; 0 with a message in errorBuffer.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMTimelapse_EncodeJpegs(
            [MarshalAs(UnmanagedType.LPUTF8Str)] string outputPath,
            [MarshalAs(UnmanagedType.LPArray, ArraySubType = UnmanagedType.LPUTF8Str)] string[] jpegPaths,
            int count, int width, int height, int fps, int bitRate,
            [Out] byte[] errorBuffer, int errorBufferSize);

        // 1 when the extended movie is written to outputPath (never existingPath);
        // 0 with a message; -2 when the movie has to be built anew with EncodeJpegs.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMTimelapse_AppendJpeg(
            [MarshalAs(UnmanagedType.LPUTF8Str)] string existingPath,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string jpegPath,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string outputPath,
            int width, int height, int fps, int bitRate, int expectedFrames,
            [Out] byte[] errorBuffer, int errorBufferSize);

        public static string SourceHash() { return NativeText.FromPointer(HMTimelapse_SourceHash()); }

        // EncodeJpegs with a 512-byte error buffer; error is null on success.
        public static int EncodeJpegs(string outputPath, string[] jpegPaths, int width, int height,
            int fps, int bitRate, out string error)
        {
            var buffer = new byte[512];
            int result = HMTimelapse_EncodeJpegs(outputPath, jpegPaths, jpegPaths == null ? 0 : jpegPaths.Length,
                width, height, fps, bitRate, buffer, buffer.Length);
            error = result == 1 ? null : NativeText.FromBuffer(buffer);
            return result;
        }

        // AppendJpeg with a 512-byte error buffer; error is null on success and says
        // why on 0 and on -2.
        public static int AppendJpeg(string existingPath, string jpegPath, string outputPath,
            int width, int height, int fps, int bitRate, int expectedFrames, out string error)
        {
            var buffer = new byte[512];
            int result = HMTimelapse_AppendJpeg(existingPath, jpegPath, outputPath, width, height, fps,
                bitRate, expectedFrames, buffer, buffer.Length);
            error = result == 1 ? null : NativeText.FromBuffer(buffer);
            return result;
        }
    }
}
