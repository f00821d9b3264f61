// The records that cross the boundary have fixed sizes; a binding whose
// struct marshals to another size would hand the library shifted fields.
using System;
using System.Runtime.InteropServices;

namespace Hollowmere.Native
{
    public static class RecordLayout
    {
        // Throws InvalidOperationException unless record marshals to size bytes.
        public static void Check(Type record, int size)
        {
            int actual = Marshal.SizeOf(record);
            if (actual != size)
                throw new InvalidOperationException(
                    record.Name + " marshals to " + actual + " bytes, the library expects " + size);
        }
    }
}
