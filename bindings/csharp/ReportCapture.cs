// ReportCapture: records frames the game renders into an H.264 MP4, and an
// open panel for image and movie files.
//
// The recording calls come from one thread at a time and never wait for the
// encoder: a frame it is not ready for is dropped and counted. The open panel
// runs on the main thread; a caller elsewhere waits until it is closed.
using System;
using System.Runtime.InteropServices;

namespace Hollowmere.Native
{
    public static class ReportCapture
    {
        public const string Library = "ReportCapture";
        const CallingConvention Convention = CallingConvention.Cdecl;

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCapture_Version();  // 1

        // "source-sha256:" and 64 lowercase hexadecimal digits; owned by the library.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern IntPtr HMCapture_SourceHash();

        // The text of the last failure, empty after a successful start; owned by the library.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern IntPtr HMCapture_LastError();

        // 1 recording; 0 with a text in LastError.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCapture_Start([MarshalAs(UnmanagedType.LPUTF8Str)] string path,
            int width, int height, int framesPerSecond, int bitRate);

        // height rows of RGBA, rowBytes apart (row 0 at the top unless flipRows);
        // seconds on the caller's clock. 1 appended, 0 dropped, -1 failed.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCapture_Append([In] byte[] pixels, int width, int height,
            int rowBytes, int flipRows, double seconds);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCapture_Append(IntPtr pixels, int width, int height,
            int rowBytes, int flipRows, double seconds);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCapture_Appended();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCapture_Dropped();

        // 1 when the movie is complete; 0 with a text in LastError. Blocks up to 30 seconds.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCapture_Finish();

        // n >= 1 files chosen, their paths each followed by "\n" in result;
        // 0 cancelled; -1 the paths do not fit in resultSize bytes.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCapture_OpenPanel(
            [MarshalAs(UnmanagedType.LPUTF8Str)] string directory,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string message,
            [Out] byte[] result, int resultSize);

        public static string SourceHash() { return NativeText.FromPointer(HMCapture_SourceHash()); }
        public static string LastError() { return NativeText.FromPointer(HMCapture_LastError()); }

        // The chosen paths, an empty array when the user cancelled, or null when
        // they did not fit in resultSize bytes.
        public static string[] OpenPanel(string directory, string message, int resultSize = 64 * 1024)
        {
            var buffer = new byte[Math.Max(resultSize, 1)];
            int count = HMCapture_OpenPanel(directory, message, buffer, resultSize);
            if (count < 0) return null;
            if (count == 0) return new string[0];
            return NativeText.FromBuffer(buffer).TrimEnd('\n').Split('\n');
        }
    }
}
