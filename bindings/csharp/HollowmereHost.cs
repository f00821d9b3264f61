// HollowmereHost: libhmhost, the engine's and the window server's part for a
// managed program that is not inside the engine: create the application and
// a game window, pump the main loop, send gestures, answer the quit alert and
// the open panel, render a window to a PNG, a JPEG or RGBA pixels.
//
// CreateApplication makes the calling thread the application's main thread;
// every other call but Version, MediaTime and TerminateRequests belongs on
// it (elsewhere a call does nothing and returns 0, or -1 where -1 means none).
// Windows are numbered from 1.
using System;
using System.Runtime.InteropServices;

namespace Hollowmere.Native
{
    public static class HollowmereHost
    {
        public const string Library = "hmhost";
        const CallingConvention Convention = CallingConvention.Cdecl;

        public const int PhaseNone = 0, PhaseBegan = 1, PhaseStationary = 2, PhaseChanged = 4,
            PhaseEnded = 8, PhaseCancelled = 16, PhaseMayBegin = 32;
        public const ulong ModifierShift = 1UL << 17, ModifierControl = 1UL << 18,
            ModifierOption = 1UL << 19, ModifierCommand = 1UL << 20;

        // Called on the main thread by HMHost_RunUntil; non-zero ends the wait.
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate int DoneCallback(IntPtr context);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_Version();  // 1

        // ---- Application and windows -------------------------------------

        // 1 when the application exists and this thread is its main thread.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_CreateApplication();

        // How often a library asked the application to terminate.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_TerminateRequests();

        // A visible game window, main and key; its number, or 0.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_CreateGameWindow(int width, int height);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_SetGameColor(int window, float red, float green, float blue, float alpha);

        // height rows of width straight RGBA pixels, rowBytes apart, row 0 at the top.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_SetGameImage(int window, [In] byte[] pixels, int width, int height, int rowBytes);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_ResizeWindow(int window, int width, int height);

        // A click at x, y points from the top left; 1 when it reached the game's view.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_Click(int window, double x, double y);

        // ---- Main loop and clock -----------------------------------------

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_RunOnce();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_Drain();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_RunFor(double seconds);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_RunUntil(DoneCallback done, IntPtr context, double timeoutSeconds);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern double HMHost_MediaTime();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_SetManualClock(double t);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_AdvanceClock(double seconds);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_UseRealClock();

        // ---- Gestures ----------------------------------------------------

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_SendScroll(double deltaX, double deltaY, int phase, int momentumPhase,
            int precise, int inverted, ulong modifierFlags);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_SendMagnify(double magnification, int phase, ulong modifierFlags);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_SendRotate(float degrees, int phase, ulong modifierFlags);

        // Whole gestures; the events sent (count + 3), or 0.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_SendPinch([In] double[] magnifications, int count, ulong modifierFlags);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_SendRotation([In] float[] degrees, int count, ulong modifierFlags);

        // ---- The quit alert ----------------------------------------------

        // which 0 the message, 1 the informative text, 2 and on the buttons; the length, or -1.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_AlertText(int which, [Out] byte[] buffer, int size);

        // The window the alert is a sheet on; 0 none of ours; -1 no alert.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_AlertWindow();

        // The button's response (1000 + index), or 0.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_PressAlertButton(int index);

        // ---- The open panel ----------------------------------------------

        // From now on: response 1 answers OK with paths (one a line); else cancel.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_AnswerOpenPanels(int response, [MarshalAs(UnmanagedType.LPUTF8Str)] string paths);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_OpenPanelCount();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_OpenPanelMessage([Out] byte[] buffer, int size);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_OpenPanelRefusal([Out] byte[] buffer, int size);

        // ---- Rendering ---------------------------------------------------

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_WindowSize(int window, out int width, out int height);

        // mediaTime below 0 renders now.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_RenderWindowPNG(int window, double mediaTime,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string path);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_RenderWindowJPEG(int window, double mediaTime,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string path, int quality);

        // Straight RGBA, row 0 at the top; width and height are the window's.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMHost_RenderWindowRGBA(int window, double mediaTime, [Out] byte[] pixels,
            int width, int height, int rowBytes);

        // ---- Conveniences ------------------------------------------------

        // A text of the alert on screen, or null.
        public static string AlertText(int which)
        {
            return ReadText((buffer, size) => HMHost_AlertText(which, buffer, size));
        }

        public static string OpenPanelMessage() { return ReadText(HMHost_OpenPanelMessage); }
        public static string OpenPanelRefusal() { return ReadText(HMHost_OpenPanelRefusal); }

        // The window as the screen shows it, width * 4 bytes a row; null on failure.
        public static byte[] RenderWindow(int window, double mediaTime, out int width, out int height)
        {
            if (HMHost_WindowSize(window, out width, out height) != 1) return null;
            var pixels = new byte[(long)width * height * 4];
            return HMHost_RenderWindowRGBA(window, mediaTime, pixels, width, height, width * 4) == 1 ? pixels : null;
        }

        // Asks for the length first, then reads the whole text.
        static string ReadText(Func<byte[], int, int> read)
        {
            int length = read(null, 0);
            if (length < 0) return null;
            var buffer = new byte[length + 1];
            read(buffer, buffer.Length);
            return NativeText.FromBuffer(buffer);
        }
    }
}
