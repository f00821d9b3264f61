// HollowmereCritters: the critter overlay, the picture overlay, the quit
// alert and the GPU command-buffer watch.
//
// Every critter, picture and alert call belongs on the main thread. The
// HMMetal_ exports may be called from any thread.
using System;
using System.Runtime.InteropServices;

namespace Hollowmere.Native
{
    // One keyframe of a picture's pan and zoom: 12 bytes, three floats, no gaps.
    [StructLayout(LayoutKind.Sequential, Pack = 4)]
    public struct PictureKeyframe
    {
        public const int Size = 12;

        public float scale;  // uniform zoom about the box centre; 1 covers the box exactly
        public float x;      // shift as a fraction of the box width, positive moves right
        public float y;      // shift as a fraction of the box height, positive moves down

        public PictureKeyframe(float scale, float x, float y)
        {
            this.scale = scale;
            this.x = x;
            this.y = y;
        }
    }

    // The engine's render-event callback type: takes the event id, returns nothing.
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void UnityRenderingEvent(int eventId);

    public static class HollowmereCritters
    {
        public const string Library = "HollowmereCritters";
        const CallingConvention Convention = CallingConvention.Cdecl;

        // ---- Shell -------------------------------------------------------------

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCritters_Version();  // 2

        // "source-sha256:" and 64 lowercase hexadecimal digits; owned by the library.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern IntPtr HMCritters_SourceHash();

        // The shared problem text of the critter and picture calls; owned by the library.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern IntPtr HMCritters_Problem();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCritters_IsOpen();

        // ---- Critter host ------------------------------------------------------

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCritters_Open(int rate);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern void HMCritters_Close(int immediately);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern void HMCritters_Fade(float seconds);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern void HMCritters_Reset();

        // The critter frame on screen, or -1.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern double HMCritters_Clock();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCritters_LayerCount();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern ulong HMCritters_ChunkCount();

        // ---- Images and chunks -------------------------------------------------

        // rowCount rows of width * 4 RGBA bytes from firstRow; kind 0 sprite atlas, 1 shadow.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCritters_ImageRows(int kind, int width, int height,
            [In] byte[] pixels, int firstRow, int rowCount, int flip);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCritters_ImageRows(int kind, int width, int height,
            IntPtr pixels, int firstRow, int rowCount, int flip);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCritters_ImageDone(int kind);

        // A chunk record of floatCount floats.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMCritters_Submit([In] float[] data, int floatCount,
            int screenWidth, int screenHeight);

        // ---- Picture -----------------------------------------------------------

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMPicture_Version();  // 1

        // The diagnostic line of the last open; owned by the library.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern IntPtr HMPicture_Info();

        // 0 none, 1 decoding, 2 shown, -1 the bytes did not decode.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMPicture_State();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern double HMPicture_Age();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMPicture_IsOpen();

        // The bytes are copied before the call returns.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMPicture_Open([In] byte[] bytes, int length, double startAge,
            float fadeInSeconds, float red, float green, float blue, float alpha);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMPicture_Place(int designWidth, int designHeight,
            [In] PictureKeyframe[] keyframes, int keyframeCount,
            float boxX, float boxY, float boxWidth, float boxHeight,
            float holeX, float holeY, float holeWidth, float holeHeight, float holeRadius,
            float panPeriod);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern void HMPicture_Fade(float seconds);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern void HMPicture_Close(int immediately);

        // ---- Quit alert --------------------------------------------------------

        // Each text may be null: message and information then empty, the buttons "OK" and "Quit".
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMAlert_Show(
            [MarshalAs(UnmanagedType.LPUTF8Str)] string message,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string information,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string firstButton,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string secondButton);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern void HMAlert_Close();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMAlert_IsOpen();

        // ---- GPU command-buffer watch ------------------------------------------

        // Called by the engine with its interface registry; the game does not call these.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern void UnityPluginLoad(IntPtr interfaces);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern void UnityPluginUnload();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMMetal_Ready();

        // The render-event callback, a function pointer of type UnityRenderingEvent,
        // to hand to the engine's plug-in render-event call.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern IntPtr HMMetal_Event();

        // 0 watched, 1 finished, 2 failed, 3 last error code; -1 for any other index.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern long HMMetal_Count(int index);

        // Copies the last GPU error text (at most size - 1 bytes and a NUL); returns its length.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern long HMMetal_LastError([Out] byte[] buffer, int size);

        // ---- Conveniences ------------------------------------------------------

        public static string SourceHash() { return NativeText.FromPointer(HMCritters_SourceHash()); }
        public static string Problem() { return NativeText.FromPointer(HMCritters_Problem()); }
        public static string PictureInfo() { return NativeText.FromPointer(HMPicture_Info()); }

        public static string MetalLastError()
        {
            var buffer = new byte[256];
            HMMetal_LastError(buffer, buffer.Length);
            return NativeText.FromBuffer(buffer);
        }

        public static UnityRenderingEvent RenderEvent()
        {
            IntPtr callback = HMMetal_Event();
            return callback == IntPtr.Zero ? null
                : (UnityRenderingEvent)Marshal.GetDelegateForFunctionPointer(callback, typeof(UnityRenderingEvent));
        }

        // Places the picture with its keyframes, whose record size is checked first.
        public static int Place(int designWidth, int designHeight, PictureKeyframe[] keyframes,
            float boxX, float boxY, float boxWidth, float boxHeight,
            float holeX, float holeY, float holeWidth, float holeHeight, float holeRadius, float panPeriod)
        {
            RecordLayout.Check(typeof(PictureKeyframe), PictureKeyframe.Size);
            return HMPicture_Place(designWidth, designHeight, keyframes, keyframes == null ? 0 : keyframes.Length,
                boxX, boxY, boxWidth, boxHeight, holeX, holeY, holeWidth, holeHeight, holeRadius, panPeriod);
        }
    }
}
