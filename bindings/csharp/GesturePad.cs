// GesturePad: the trackpad and wheel gestures the application receives
// (scroll, magnify, rotate) as 40-byte records in a ring of 512 that the game
// polls, oldest first.
//
// Start and Stop belong on the main thread (elsewhere they are handed to it);
// Read, Dropped, Running and RecordForTest may be called from any thread;
// SendScrollForTest only works on the main thread.
using System;
using System.Runtime.InteropServices;

namespace Hollowmere.Native
{
    // One gesture: 40 bytes, little-endian, no gaps.
    [StructLayout(LayoutKind.Sequential, Pack = 8)]
    public struct HMTrackpadEvent
    {
        public const int Size = 40;
        public const int KindScroll = 1, KindMagnify = 2, KindRotate = 3;

        public int kind;           // 1 scroll, 2 magnify, 3 rotate
        public int phase;          // 0 none, 1 began, 2 stationary, 4 changed, 8 ended, 16 cancelled, 32 may begin
        public int momentumPhase;  // scroll only, same bits
        public int flags;          // scroll: bit 0 precise deltas, bit 1 direction inverted from the device
        public int modifiers;      // bit 0 Shift, 1 Control, 2 Option, 3 Command
        public float deltaX;       // scroll only
        public float deltaY;       // scroll only
        public float value;        // magnify: change of scale; rotate: degrees
        public double timestamp;   // seconds since the system started
    }

    public static class GesturePad
    {
        public const string Library = "GesturePad";
        const CallingConvention Convention = CallingConvention.Cdecl;

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMTrackpad_Version();  // 2

        // The size of HMTrackpadEvent the library writes: 40.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMTrackpad_EventSize();

        // "source-sha256:" and 64 lowercase hexadecimal digits; owned by the library.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern IntPtr HMTrackpad_SourceHash();

        // 0 not started, 1 running, 2 handed to the main queue.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMTrackpad_Start();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern void HMTrackpad_Stop();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMTrackpad_Running();

        // Copies up to maxRecords records, oldest first; returns how many.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMTrackpad_Read([Out] HMTrackpadEvent[] records, int maxRecords);

        // Records lost to a full ring since the last start or stop.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMTrackpad_Dropped();

        // A synthetic vertical scroll through the application's event dispatch:
        // kind 1 pixels with phase "may begin", 2 lines, 3 pixels with momentum.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMTrackpad_SendScrollForTest(int kind, int amount);

        // A magnify (2) or rotate (3) record straight into the ring while running.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int HMTrackpad_RecordForTest(int kind, float value);

        public static string SourceHash() { return NativeText.FromPointer(HMTrackpad_SourceHash()); }

        // Fills records from the ring after checking that the library's record
        // size matches this struct; returns how many were read.
        public static int Read(HMTrackpadEvent[] records)
        {
            RecordLayout.Check(typeof(HMTrackpadEvent), HMTrackpadEvent.Size);
            int size = HMTrackpad_EventSize();
            if (size != HMTrackpadEvent.Size)
                throw new InvalidOperationException("GesturePad writes " + size + "-byte records, this binding reads "
                    + HMTrackpadEvent.Size);
            return records == null ? 0 : HMTrackpad_Read(records, records.Length);
        }
    }
}
