// Text across the boundary: every text is NUL-terminated UTF-8.
//
// Texts going in are declared [MarshalAs(UnmanagedType.LPUTF8Str)], so the
// marshaller hands the library a UTF-8 copy for the length of the call.
// Texts coming out by pointer (problem text, source hashes, the picture's
// diagnostic line, the recorder's last error) are buffers the library owns;
// they are declared as IntPtr, never as string, because the marshaller would
// free a returned string. Read them with FromPointer before the next call
// into the same library. Texts written into a caller's buffer are read with
// FromBuffer.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Hollowmere.Native
{
    public static class NativeText
    {
        // The UTF-8 text at a library-owned pointer, or null for a null pointer.
        public static string FromPointer(IntPtr text)
        {
            if (text == IntPtr.Zero) return null;
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0) length++;
            var bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }

        // The text a library wrote into buffer: the bytes before the first NUL
        // (all of them if there is none). A text cut inside a multi-byte
        // character ends in U+FFFD.
        public static string FromBuffer(byte[] buffer)
        {
            if (buffer == null) return null;
            int length = Array.IndexOf(buffer, (byte)0);
            if (length < 0) length = buffer.Length;
            return Encoding.UTF8.GetString(buffer, 0, length);
        }
    }
}
