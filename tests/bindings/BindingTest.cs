// The managed binding under Mono, as the game calls the libraries: every
// library by its bare name through [DllImport], text in and out as UTF-8,
// records as the binding's structs.
//
//   mono binding_test.exe <section> <plug-in folder> <built libraries, comma-separated>
//
// One section per run, so each starts with fresh library state. A section
// whose library (or, inside HollowmereCritters, whose family of exports) is
// not in this build exits with 77, which CTest reports as skipped, after a
// line saying so; a library the build says it has must load.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using Hollowmere.Native;

static class TestHost
{
    const string Library = "HMTestHost";
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate int Condition();

    [DllImport(Library)] public static extern int HMTestHost_CreateApplication();
    [DllImport(Library)] public static extern int HMTestHost_CreateGameWindow(int w, int h);
    [DllImport(Library)] public static extern void HMTestHost_Drain();
    [DllImport(Library)] public static extern int HMTestHost_RunUntil(Condition done, double timeoutSeconds);
    [DllImport(Library)]
    public static extern int HMTestHost_WriteJpeg([MarshalAs(UnmanagedType.LPUTF8Str)] string path, int w, int h, int shade);
    [DllImport(Library)]
    public static extern int HMTestHost_WritePng([MarshalAs(UnmanagedType.LPUTF8Str)] string path, int w, int h, int shade);

    [DllImport(Library)] public static extern int HMTestHost_TerminateRequests();
    [DllImport(Library)] public static extern IntPtr HMTestHost_EngineInterfaces();
    [DllImport(Library)]
    public static extern int HMTestHost_RenderFrame(IntPtr callback, int times, long errorCode,
        [MarshalAs(UnmanagedType.LPUTF8Str)] string errorText);
    [DllImport(Library)] public static extern int HMTestHost_AlertText(int which, [Out] byte[] buffer, int size);
    [DllImport(Library)] public static extern int HMTestHost_AlertIsSheetOnGameWindow();
    [DllImport(Library)] public static extern long HMTestHost_PressAlertButton(int index);
    [DllImport(Library)]
    public static extern void HMTestHost_AnswerOpenPanels([MarshalAs(UnmanagedType.LPUTF8Str)] string paths);
    [DllImport(Library)] public static extern int HMTestHost_OpenPanelMessage([Out] byte[] buffer, int size);
    [DllImport(Library)] public static extern double HMTestHost_MediaTime();
    [DllImport(Library)] public static extern int HMTestHost_PictureTransform(double mediaTime, [Out] double[] m);

    // The picture image layer's transform, committed (mediaTime below 0) or
    // presented at mediaTime, as m11..m44 row by row; null without a picture.
    public static double[] PictureTransform(double mediaTime)
    {
        var m = new double[16];
        return HMTestHost_PictureTransform(mediaTime, m) == 1 ? m : null;
    }

    // A text of the alert on screen (0 message, 1 information, 2.. buttons), or null.
    public static string AlertText(int which)
    {
        var buffer = new byte[512];
        return HMTestHost_AlertText(which, buffer, buffer.Length) < 0 ? null : NativeText.FromBuffer(buffer);
    }

    public static string OpenPanelMessage()
    {
        var buffer = new byte[512];
        HMTestHost_OpenPanelMessage(buffer, buffer.Length);
        return NativeText.FromBuffer(buffer);
    }

    public static bool RunUntil(Func<bool> done, double timeoutSeconds)
    {
        Condition condition = () => done() ? 1 : 0;
        bool result = HMTestHost_RunUntil(condition, timeoutSeconds) != 0;
        GC.KeepAlive(condition);
        return result;
    }
}

// The same libraries opened by their file names, as the game's own loader does.
static class ByFileName
{
    [DllImport("HollowmereCritters.so", EntryPoint = "HMCritters_Problem")] public static extern IntPtr CrittersProblem();
    [DllImport("HollowmereTimelapse.so", EntryPoint = "HMTimelapse_SourceHash")] public static extern IntPtr TimelapseSourceHash();
    [DllImport("ReportCapture.so", EntryPoint = "HMCapture_LastError")] public static extern IntPtr CaptureLastError();
    [DllImport("GesturePad.so", EntryPoint = "HMTrackpad_SourceHash")] public static extern IntPtr TrackpadSourceHash();
}

static class Dl
{
    [DllImport("libdl.so.2")] public static extern IntPtr dlopen(string path, int flags);
    [DllImport("libdl.so.2")] public static extern IntPtr dlsym(IntPtr handle, string name);
    public const int RTLD_NOW = 2;
}

class SkipSection : Exception
{
    public SkipSection(string why) : base(why) { }
}

static class BindingTest
{
    static int failures, checks;
    static string pluginDir;
    static HashSet<string> built;
    static string scratch;

    static void Check(bool ok, string what)
    {
        checks++;
        if (ok) return;
        failures++;
        Console.Error.WriteLine("FAILED: " + what);
    }

    static void Equal<T>(T expected, T actual, string what)
    {
        Check(EqualityComparer<T>.Default.Equals(expected, actual),
            what + ": expected <" + expected + ">, got <" + actual + ">");
    }

    static int Main(string[] args)
    {
        if (args.Length < 3)
        {
            Console.Error.WriteLine("usage: binding_test.exe <section> <plug-in folder> <built libraries>");
            return 2;
        }
        pluginDir = args[1];
        built = new HashSet<string>(args[2].Split(new[] { ',', ';' }, StringSplitOptions.RemoveEmptyEntries));
        var sections = new Dictionary<string, Action> {
            { "names", Names }, { "critters", Critters }, { "picture", Picture }, { "alert", Alert },
            { "metal", Metal }, { "timelapse", Timelapse }, { "capture", Capture }, { "trackpad", Trackpad },
        };
        Action section;
        if (!sections.TryGetValue(args[0], out section))
        {
            Console.Error.WriteLine("unknown section " + args[0]);
            return 2;
        }
        scratch = Path.Combine(Path.GetTempPath(), "hm-binding-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(scratch);
        try
        {
            section();
        }
        catch (SkipSection skip)
        {
            Console.WriteLine("skipped: " + skip.Message);
            return 77;
        }
        catch (Exception e)
        {
            Console.Error.WriteLine("FAILED: " + args[0] + " threw " + e);
            failures++;
        }
        finally
        {
            Directory.Delete(scratch, true);
        }
        Console.WriteLine(failures == 0 ? args[0] + ": all " + checks + " checks passed"
            : args[0] + ": " + failures + " of " + checks + " checks failed");
        return failures == 0 ? 0 : 1;
    }

    // ---- What the binding declares, and what the libraries export -------------

    static readonly Dictionary<string, string[]> Families = new Dictionary<string, string[]> {
        { "HollowmereCritters", new[] { "HMCritters_", "HMPicture_", "HMAlert_", "HMMetal_", "UnityPlugin" } },
        { "HollowmereTimelapse", new[] { "HMTimelapse_" } },
        { "ReportCapture", new[] { "HMCapture_" } },
        { "GesturePad", new[] { "HMTrackpad_" } },
    };

    static readonly Type[] Bindings = {
        typeof(HollowmereCritters), typeof(HollowmereTimelapse), typeof(ReportCapture), typeof(GesturePad) };

    // Entry points the binding declares for library, in declaration order.
    static List<string> Declared(string library)
    {
        var names = new List<string>();
        foreach (Type type in Bindings)
            foreach (MethodInfo m in type.GetMethods(BindingFlags.Public | BindingFlags.Static))
            {
                var import = m.GetCustomAttribute<DllImportAttribute>();
                if (import == null || import.Value != library) continue;
                string entry = import.EntryPoint ?? m.Name;
                Check(import.CallingConvention == CallingConvention.Cdecl, entry + " is declared Cdecl");
                if (!names.Contains(entry)) names.Add(entry);
            }
        return names;
    }

    static string FamilyOf(string library, string entry)
    {
        return Families[library].First(prefix => entry.StartsWith(prefix, StringComparison.Ordinal));
    }

    // The functions library exports, as nm lists its dynamic symbol table.
    static HashSet<string> Exported(string library)
    {
        string output = Run("nm", "-D", "--defined-only", Path.Combine(pluginDir, "lib" + library + ".so"));
        var names = new HashSet<string>();
        foreach (string line in output.Split('\n'))
        {
            string[] f = line.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries);
            if (f.Length == 3 && (f[1] == "T" || f[1] == "t")) names.Add(f[2]);
        }
        return names;
    }

    // Skips the section unless the build has library and, when given, the
    // exports of family in it. A family with only some of its exports fails.
    static void Need(string library, string family = null)
    {
        if (!built.Contains(library)) throw new SkipSection(library + " is not in this build yet");
        if (family == null) return;
        IntPtr handle = Dl.dlopen(Path.Combine(pluginDir, "lib" + library + ".so"), Dl.RTLD_NOW);
        if (handle == IntPtr.Zero) throw new Exception("cannot open lib" + library + ".so");
        var entries = Declared(library).Where(e => FamilyOf(library, e) == family).ToList();
        var missing = entries.Where(e => Dl.dlsym(handle, e) == IntPtr.Zero).ToList();
        if (missing.Count == entries.Count)
            throw new SkipSection("the " + family + " exports are not in this build of " + library + " yet");
        Check(missing.Count == 0, library + " lacks " + string.Join(", ", missing));
    }

    static void Names()
    {
        // The two records as the libraries lay them out: every field's offset
        // and type, in order, and the whole size.
        var layouts = new[] {
            new { record = typeof(PictureKeyframe), size = 12, fields = new[] {
                Tuple.Create("scale", 0, typeof(float)), Tuple.Create("x", 4, typeof(float)),
                Tuple.Create("y", 8, typeof(float)) } },
            new { record = typeof(HMTrackpadEvent), size = 40, fields = new[] {
                Tuple.Create("kind", 0, typeof(int)), Tuple.Create("phase", 4, typeof(int)),
                Tuple.Create("momentumPhase", 8, typeof(int)), Tuple.Create("flags", 12, typeof(int)),
                Tuple.Create("modifiers", 16, typeof(int)), Tuple.Create("deltaX", 20, typeof(float)),
                Tuple.Create("deltaY", 24, typeof(float)), Tuple.Create("value", 28, typeof(float)),
                Tuple.Create("timestamp", 32, typeof(double)) } },
        };
        foreach (var l in layouts)
        {
            Equal(l.size, Marshal.SizeOf(l.record), l.record.Name + " size");
            var declared = l.record.GetFields(BindingFlags.Public | BindingFlags.Instance);
            Equal(l.fields.Length, declared.Length, l.record.Name + " field count");
            foreach (var f in l.fields)
            {
                FieldInfo field = l.record.GetField(f.Item1);
                Check(field != null && field.FieldType == f.Item3, l.record.Name + "." + f.Item1 + " is a " + f.Item3.Name);
                if (field != null)
                    Equal(f.Item2, (int)Marshal.OffsetOf(l.record, f.Item1), l.record.Name + "." + f.Item1 + " offset");
            }
        }

        foreach (string library in Families.Keys)
        {
            if (!built.Contains(library))
            {
                Console.WriteLine("skipped: " + library + " is not in this build yet");
                continue;
            }
            var declared = Declared(library);
            var exported = Exported(library);
            foreach (string name in exported)
                Check(declared.Contains(name), "the binding declares " + library + "'s export " + name);
            foreach (var family in declared.GroupBy(e => FamilyOf(library, e)))
            {
                var missing = family.Where(e => !exported.Contains(e)).ToList();
                if (missing.Count == family.Count())
                    Console.WriteLine("skipped: the " + family.Key + " exports are not in this build of " + library + " yet");
                else
                    Check(missing.Count == 0, library + " exports " + string.Join(", ", missing));
            }
        }

        // Bare name and file name are one library with one state: the pointers
        // to its static texts agree.
        if (built.Contains("HollowmereCritters"))
            Equal(HollowmereCritters.HMCritters_Problem(), ByFileName.CrittersProblem(), "HollowmereCritters by both names");
        if (built.Contains("HollowmereTimelapse"))
            Equal(HollowmereTimelapse.HMTimelapse_SourceHash(), ByFileName.TimelapseSourceHash(), "HollowmereTimelapse by both names");
        if (built.Contains("ReportCapture"))
            Equal(ReportCapture.HMCapture_LastError(), ByFileName.CaptureLastError(), "ReportCapture by both names");
        if (built.Contains("GesturePad"))
            Equal(GesturePad.HMTrackpad_SourceHash(), ByFileName.TrackpadSourceHash(), "GesturePad by both names");
    }

    static readonly Regex SourceHashForm = new Regex("^source-sha256:[0-9a-f]{64}$");

    // ---- HollowmereCritters ------------------------------------------------------

    static void Critters()
    {
        Need("HollowmereCritters", "HMCritters_");
        Equal(2, HollowmereCritters.HMCritters_Version(), "HMCritters_Version");
        Check(SourceHashForm.IsMatch(HollowmereCritters.SourceHash()), "HMCritters_SourceHash form");
        Equal("", HollowmereCritters.Problem(), "problem text at load");

        Equal(0, HollowmereCritters.HMCritters_Open(0), "open at rate 0");
        Equal("bad rate", HollowmereCritters.Problem(), "problem after rate 0");
        TestHost.HMTestHost_CreateApplication();
        Equal(0, HollowmereCritters.HMCritters_Open(24), "open without a window");
        Equal("no game window", HollowmereCritters.Problem(), "problem without a window");

        TestHost.HMTestHost_CreateGameWindow(320, 180);
        Equal(1, HollowmereCritters.HMCritters_Open(24), "open over the game window");
        Equal("", HollowmereCritters.Problem(), "an open clears the problem");
        Equal(1, HollowmereCritters.HMCritters_IsOpen(), "open");

        // A 2 by 2 atlas in one band, and a chunk of one sprite for two frames.
        var atlas = Enumerable.Repeat((byte)200, 2 * 2 * 4).ToArray();
        Equal(0, HollowmereCritters.HMCritters_ImageRows(2, 2, 2, atlas, 0, 2, 0), "rows of kind 2");
        Equal("bad image rows", HollowmereCritters.Problem(), "problem after kind 2");
        Equal(1, HollowmereCritters.HMCritters_ImageRows(0, 2, 2, atlas, 0, 2, 0), "atlas rows");
        Equal(1, HollowmereCritters.HMCritters_ImageDone(0), "atlas done");
        IntPtr shadow = Marshal.AllocHGlobal(4 * 4 * 4);
        Marshal.Copy(Enumerable.Repeat((byte)90, 4 * 4 * 4).ToArray(), 0, shadow, 4 * 4 * 4);
        Equal(1, HollowmereCritters.HMCritters_ImageRows(1, 4, 4, shadow, 0, 4, 1), "shadow rows from native memory");
        Marshal.FreeHGlobal(shadow);
        Equal(1, HollowmereCritters.HMCritters_ImageDone(1), "shadow done");
        var chunk = new List<float> { 0, 2, 1, 0, 0 };
        for (int f = 0; f < 2; f++) chunk.AddRange(new float[] { 10, 0, 0, 10, 5 * f, 5, 1, 0, 0, 1, 1 });
        float[] record = chunk.ToArray();
        Equal(0, HollowmereCritters.HMCritters_Submit(record, record.Length - 1, 320, 180), "a chunk one float short");
        Equal("bad chunk", HollowmereCritters.Problem(), "problem after a short chunk");
        Equal(1, HollowmereCritters.HMCritters_Submit(record, record.Length, 320, 180), "a chunk");
        Equal(1UL, HollowmereCritters.HMCritters_ChunkCount(), "chunks queued");
        Check(HollowmereCritters.HMCritters_LayerCount() >= 1, "a sprite layer");
        Check(HollowmereCritters.HMCritters_Clock() >= 0, "the clock runs after the first chunk");

        HollowmereCritters.HMCritters_Close(1);
        Equal(0, HollowmereCritters.HMCritters_IsOpen(), "closed at once");
        Equal(0, HollowmereCritters.HMCritters_Submit(record, record.Length, 320, 180), "submit after close");
        Equal("submit without open", HollowmereCritters.Problem(), "problem after close");
    }

    static void Picture()
    {
        Need("HollowmereCritters", "HMPicture_");
        Equal(1, HollowmereCritters.HMPicture_Version(), "HMPicture_Version");
        Equal(0, HollowmereCritters.HMPicture_State(), "no picture at load");
        Equal(-1.0, HollowmereCritters.HMPicture_Age(), "age without a picture");
        TestHost.HMTestHost_CreateApplication();
        TestHost.HMTestHost_CreateGameWindow(320, 180);

        var keyframes = new[] { new PictureKeyframe(1, 0, 0), new PictureKeyframe(1.2f, 0.1f, -0.05f) };
        Equal(0, HollowmereCritters.Place(320, 180, keyframes, 10, 10, 100, 80, 0, 0, 0, 0, 0, 4),
            "place without open");
        Equal("place without open", HollowmereCritters.Problem(), "problem after a place without open");
        Equal(0, HollowmereCritters.HMPicture_Open(null, 0, 0, 0, 0, 0, 0, 1), "open without bytes");
        Equal("no picture bytes", HollowmereCritters.Problem(), "problem without bytes");

        string png = Path.Combine(scratch, "card.png");
        Check(TestHost.HMTestHost_WritePng(png, 64, 48, 90) == 1, "test card written");
        byte[] bytes = File.ReadAllBytes(png);
        Equal(1, HollowmereCritters.HMPicture_Open(bytes, bytes.Length, 0, 0.25f, 0.1f, 0.1f, 0.1f, 1), "open");
        Equal(1, HollowmereCritters.HMPicture_IsOpen(), "picture open");
        Check(HollowmereCritters.PictureInfo().StartsWith("game layer ", StringComparison.Ordinal),
            "diagnostic line: " + HollowmereCritters.PictureInfo());
        Check(TestHost.RunUntil(() => HollowmereCritters.HMPicture_State() != 1, 30), "decoded in time");
        Equal(2, HollowmereCritters.HMPicture_State(), "decoded picture shown");
        Equal(1, HollowmereCritters.Place(320, 180, keyframes, 10, 10, 100, 80, 30, 20, 40, 30, 6, 4), "place");

        // Each keyframe's scale, x and y land in the pan where the library
        // reads them: keyframe i of n at i / (n - 1) of the period, zoomed by
        // scale about the box centre, shifted by x box widths and y box
        // heights. Distinct values per field and per record show a swapped
        // field or a record read at the wrong stride.
        var pan = new[] {
            new PictureKeyframe(1.5f, 0.25f, -0.125f),
            new PictureKeyframe(2.5f, -0.375f, 0.0625f),
            new PictureKeyframe(0.75f, 0.5f, 0.25f) };
        // A period of a million seconds keeps the pan still for the moments
        // between reading the clock and the picture's age.
        Equal(1, HollowmereCritters.Place(320, 180, pan, 20, 10, 200, 100, 0, 0, 0, 0, 0, 1e6f), "place with a pan");
        double origin = TestHost.HMTestHost_MediaTime() - HollowmereCritters.HMPicture_Age();
        var expected = new[] {
            new { at = -1.0, name = "resting (first keyframe)", k = pan[0] },
            new { at = origin + 5e5, name = "half way (second keyframe)", k = pan[1] },
            new { at = origin + 1e6 - 1, name = "end of the period (third keyframe)", k = pan[2] },
        };
        foreach (var e in expected)
        {
            double[] m = TestHost.PictureTransform(e.at);
            Check(m != null, e.name + ": a transform");
            if (m == null) continue;
            Check(Math.Abs(m[0] - e.k.scale) < 1e-3 && Math.Abs(m[5] - e.k.scale) < 1e-3,
                e.name + ": scale " + e.k.scale + ", got " + m[0] + " and " + m[5]);
            Check(Math.Abs(m[12] - e.k.x * 200) < 1e-2, e.name + ": x shift " + e.k.x * 200 + ", got " + m[12]);
            Check(Math.Abs(m[13] - e.k.y * 100) < 1e-2, e.name + ": y shift " + e.k.y * 100 + ", got " + m[13]);
        }
        Equal(0, HollowmereCritters.Place(320, 180, keyframes.Take(1).ToArray(), 10, 10, 100, 80, 0, 0, 0, 0, 0, 4),
            "place with one keyframe");
        Equal("bad place", HollowmereCritters.Problem(), "problem with one keyframe");
        Check(HollowmereCritters.HMPicture_Age() >= 0, "age of an open picture");
        HollowmereCritters.HMPicture_Fade(0.1f);
        HollowmereCritters.HMPicture_Close(1);
        Equal(0, HollowmereCritters.HMPicture_IsOpen(), "closed at once");
    }

    static void Alert()
    {
        Need("HollowmereCritters", "HMAlert_");
        TestHost.HMTestHost_CreateApplication();
        TestHost.HMTestHost_CreateGameWindow(320, 180);
        Equal(0, HollowmereCritters.HMAlert_IsOpen(), "no alert at load");
        const string message = "Quitter la partie\u00a0?", information = "Votre progression est enregistr\u00e9e \u2014 \u65e5\u672c.";
        Equal(1, HollowmereCritters.HMAlert_Show(message, information, "Rester", null), "show");
        Equal(1, HollowmereCritters.HMAlert_IsOpen(), "alert open");
        // The texts arrive as UTF-8, whole; a null second button is "Quit".
        Equal(message, TestHost.AlertText(0), "message on screen");
        Equal(information, TestHost.AlertText(1), "information on screen");
        Equal("Rester", TestHost.AlertText(2), "first button");
        Equal("Quit", TestHost.AlertText(3), "second button");
        Equal(1, TestHost.HMTestHost_AlertIsSheetOnGameWindow(), "a sheet on the game window");
        Equal(1, HollowmereCritters.HMAlert_Show(null, null, null, null), "a second show while open");
        Equal(message, TestHost.AlertText(0), "the open alert keeps its texts");

        Equal(1000L, TestHost.HMTestHost_PressAlertButton(0), "the first button pressed");
        TestHost.HMTestHost_Drain();
        Equal(0, HollowmereCritters.HMAlert_IsOpen(), "closed by its first button");
        Equal(0, TestHost.HMTestHost_TerminateRequests(), "the first button does not quit");

        HollowmereCritters.HMAlert_Show(null, null, null, null);
        Equal("", TestHost.AlertText(0), "a null message is empty");
        Equal("OK", TestHost.AlertText(2), "a null first button is OK");
        HollowmereCritters.HMAlert_Close();
        TestHost.HMTestHost_Drain();
        Equal(0, HollowmereCritters.HMAlert_IsOpen(), "closed by the game");

        HollowmereCritters.HMAlert_Show(message, information, "Rester", "Quitter");
        Equal(1001L, TestHost.HMTestHost_PressAlertButton(1), "the second button pressed");
        TestHost.HMTestHost_Drain();
        Equal(1, TestHost.HMTestHost_TerminateRequests(), "the second button quits");
        Equal(0, HollowmereCritters.HMAlert_IsOpen(), "closed by its second button");
    }

    static void Metal()
    {
        Need("HollowmereCritters", "HMMetal_");
        for (int i = 0; i < 4; i++) Equal(0L, HollowmereCritters.HMMetal_Count(i), "count " + i + " before any event");
        Equal(-1L, HollowmereCritters.HMMetal_Count(4), "count 4");
        Equal(-1L, HollowmereCritters.HMMetal_Count(-1), "count -1");
        Equal(0, HollowmereCritters.HMMetal_Ready(), "not ready without an engine");
        Equal(0L, HollowmereCritters.HMMetal_LastError(new byte[8], 0), "last error into a 0-byte buffer");
        Equal("", HollowmereCritters.MetalLastError(), "no error text yet");

        // Without an engine the render event watches nothing.
        UnityRenderingEvent renderEvent = HollowmereCritters.RenderEvent();
        Check(renderEvent != null, "a render-event callback");
        renderEvent(1);
        Equal(0L, HollowmereCritters.HMMetal_Count(0), "nothing watched without an engine");
        HollowmereCritters.UnityPluginLoad(IntPtr.Zero);
        Equal(0, HollowmereCritters.HMMetal_Ready(), "not ready after a load without interfaces");

        // With the engine: two events in one frame watch its buffer twice.
        HollowmereCritters.UnityPluginLoad(TestHost.HMTestHost_EngineInterfaces());
        Equal(1, HollowmereCritters.HMMetal_Ready(), "ready with the engine's Metal interface");
        IntPtr callback = HollowmereCritters.HMMetal_Event();
        Check(TestHost.HMTestHost_RenderFrame(callback, 2, -1, null) == 1, "a frame rendered");
        Equal(2L, HollowmereCritters.HMMetal_Count(0), "watched");
        Equal(2L, HollowmereCritters.HMMetal_Count(1), "finished");
        Equal(0L, HollowmereCritters.HMMetal_Count(2), "none failed");

        // A GPU error's description comes out as UTF-8, cut by bytes to the buffer.
        const string fault = "\u00c9chec du GPU \u2014 d\u00e9lai d\u00e9pass\u00e9";
        Check(TestHost.HMTestHost_RenderFrame(callback, 1, 3, fault) == 1, "a failed frame rendered");
        Equal(1L, HollowmereCritters.HMMetal_Count(2), "failed");
        Equal(3L, HollowmereCritters.HMMetal_Count(3), "last error code");
        Equal(fault, HollowmereCritters.MetalLastError(), "last error text");
        var cut = new byte[] { 9, 9, 9, 9, 9 };
        Equal(3L, HollowmereCritters.HMMetal_LastError(cut, 4), "a 4-byte buffer takes 3 bytes");
        Equal("\u00c9c", NativeText.FromBuffer(cut), "the cut text");
        Equal((byte)9, cut[4], "nothing written past the size");
        Check(TestHost.HMTestHost_RenderFrame(callback, 1, 5, null) == 1, "a failed frame without an error object");
        Equal(-1L, HollowmereCritters.HMMetal_Count(3), "no error object: code -1");
        Equal("no error object", HollowmereCritters.MetalLastError(), "no error object: text");

        HollowmereCritters.UnityPluginUnload();
        Equal(0, HollowmereCritters.HMMetal_Ready(), "not ready after unload");
        TestHost.HMTestHost_RenderFrame(callback, 1, -1, null);
        Equal(4L, HollowmereCritters.HMMetal_Count(0), "nothing watched after unload");
    }

    // ---- HollowmereTimelapse ------------------------------------------------------

    static void Timelapse()
    {
        Need("HollowmereTimelapse");
        Equal(1, HollowmereTimelapse.HMTimelapse_Version(), "HMTimelapse_Version");
        Check(SourceHashForm.IsMatch(HollowmereTimelapse.SourceHash()), "HMTimelapse_SourceHash form");

        // Snapshot paths and the movie's path with non-ASCII letters go in as UTF-8.
        string folder = Path.Combine(scratch, "r\u00e9pertoire \u2014 \u65e5\u672c");
        Directory.CreateDirectory(folder);
        var jpegs = new List<string>();
        for (int i = 0; i < 4; i++)
        {
            string path = Path.Combine(folder, "snap\u00e9_" + i + ".jpg");
            Check(TestHost.HMTestHost_WriteJpeg(path, 64, 48, 60 * i) == 1, "snapshot " + i + " written");
            jpegs.Add(path);
        }
        string movie = Path.Combine(folder, "lapse\u00e9.mp4"), longer = Path.Combine(folder, "lapse\u00e9+1.mp4");
        string error;
        Equal(1, HollowmereTimelapse.EncodeJpegs(movie, jpegs.Take(3).ToArray(), 64, 48, 2, 0, out error),
            "encode (" + error + ")");
        Equal("h264,64,48,3", Probe(movie), "the encoded movie");
        Equal(1, HollowmereTimelapse.AppendJpeg(movie, jpegs[3], longer, 64, 48, 2, 0, 3, out error),
            "append (" + error + ")");
        Equal("h264,64,48,4", Probe(longer), "the extended movie");
        Equal(-2, HollowmereTimelapse.AppendJpeg(movie, jpegs[3], longer, 64, 48, 2, 0, 5, out error),
            "append with a wrong frame count");
        Equal("Existing MP4 had 3 frames, expected 5; rebuilding.", error, "text of a wrong frame count");

        // Text out: the caller's buffer, cut to its size and terminated.
        Equal(0, HollowmereTimelapse.EncodeJpegs(movie, jpegs.ToArray(), 63, 48, 2, 0, out error), "odd width");
        Equal("Video width and height must be positive even numbers.", error, "text of an odd width");
        var small = new byte[] { 9, 9, 9, 9, 9, 9, 9, 9 };
        Equal(0, HollowmereTimelapse.HMTimelapse_EncodeJpegs(null, null, 0, 64, 48, 2, 0, small, 6), "null output path");
        Equal("outpu", NativeText.FromBuffer(small), "text cut to a 6-byte buffer");
        Equal((byte)9, small[6], "nothing written past the size");
    }

    // ---- ReportCapture ------------------------------------------------------------

    static void Capture()
    {
        Need("ReportCapture");
        Equal(1, ReportCapture.HMCapture_Version(), "HMCapture_Version");
        Check(SourceHashForm.IsMatch(ReportCapture.SourceHash()), "HMCapture_SourceHash form");
        Equal(0, ReportCapture.HMCapture_Finish(), "finish without a recording");
        Equal("No recording is running.", ReportCapture.LastError(), "text without a recording");
        Equal(0, ReportCapture.HMCapture_Start(Path.Combine(scratch, "odd.mp4"), 15, 16, 30, 1000000), "a 15 by 16 start");
        Equal("The frame size must be even and at least 16 pixels.", ReportCapture.LastError(), "text of a 15 by 16 start");

        string movie = Path.Combine(scratch, "s\u00e9ance.mp4");
        Equal(1, ReportCapture.HMCapture_Start(movie, 64, 48, 30, 1000000), "start");
        Equal("", ReportCapture.LastError(), "a start clears the text");
        const int rowBytes = 64 * 4 + 16;  // rows wider than the pixels, as an engine's may be
        var frame = new byte[rowBytes * 48];
        int appended = 0, dropped = 0;
        for (int i = 0; i < 12; i++)
        {
            for (int y = 0; y < 48; y++)
                for (int x = 0; x < 64; x++)
                {
                    int p = y * rowBytes + x * 4;
                    frame[p] = (byte)(i * 20); frame[p + 1] = (byte)(x * 4); frame[p + 2] = (byte)(y * 5); frame[p + 3] = 255;
                }
            int r = ReportCapture.HMCapture_Append(frame, 64, 48, rowBytes, i % 2, i / 30.0);
            Check(r == 1 || r == 0, "frame " + i + " appended or dropped, not " + r + " (" + ReportCapture.LastError() + ")");
            if (r == 1) appended++; else if (r == 0) dropped++;
            // A frame not taken is dropped at once; give the encoder a moment
            // so that the short movie has more than its first frame.
            System.Threading.Thread.Sleep(5);
        }
        // The same frame from native memory, as an engine's texture readback gives it.
        IntPtr native = Marshal.AllocHGlobal(frame.Length);
        Marshal.Copy(frame, 0, native, frame.Length);
        int fromNative = ReportCapture.HMCapture_Append(native, 64, 48, rowBytes, 0, 12 / 30.0);
        Marshal.FreeHGlobal(native);
        Check(fromNative == 1 || fromNative == 0, "a frame from native memory appended or dropped, not " + fromNative);
        if (fromNative == 1) appended++; else if (fromNative == 0) dropped++;
        Equal(-1, ReportCapture.HMCapture_Append(new byte[32 * 32 * 4], 32, 32, 128, 0, 1.0), "a frame of another size");
        Equal("The frame size changed during the recording.", ReportCapture.LastError(), "text of another size");
        Equal(1, ReportCapture.HMCapture_Finish(), "finish (" + ReportCapture.LastError() + ")");
        Equal(appended, ReportCapture.HMCapture_Appended(), "appended count");
        Equal(dropped, ReportCapture.HMCapture_Dropped(), "dropped count");
        Check(appended >= 1, "at least one frame recorded");
        Equal("h264,64,48," + appended, Probe(movie), "the recording");

        // The open panel: paths come back as UTF-8 text, whole or not at all.
        TestHost.HMTestHost_CreateApplication();
        string picture = Path.Combine(scratch, "\u00e9t\u00e9.png");
        TestHost.HMTestHost_WritePng(picture, 16, 16, 0);
        TestHost.HMTestHost_AnswerOpenPanels(picture + "\n" + movie + "\n");
        string[] chosen = ReportCapture.OpenPanel(scratch, "Choisissez des images\u2026");
        Check(chosen != null && chosen.SequenceEqual(new[] { picture, movie }),
            "both files chosen: " + (chosen == null ? "null" : string.Join("|", chosen)));
        Equal("Choisissez des images\u2026", TestHost.OpenPanelMessage(), "the panel's message");
        int exact = Encoding.UTF8.GetByteCount(picture + "\n" + movie + "\n");
        Check(ReportCapture.OpenPanel(scratch, "", exact) == null, "a result one byte too long does not fit");
        Check(ReportCapture.OpenPanel(scratch, "", exact + 1) != null, "a result that fits");
        TestHost.HMTestHost_AnswerOpenPanels(null);
        Equal(0, ReportCapture.OpenPanel(scratch, "").Length, "a cancelled panel");
    }

    // ---- GesturePad ---------------------------------------------------------------

    static void Trackpad()
    {
        Need("GesturePad");
        Equal(2, GesturePad.HMTrackpad_Version(), "HMTrackpad_Version");
        Equal(HMTrackpadEvent.Size, GesturePad.HMTrackpad_EventSize(), "record size");
        Check(SourceHashForm.IsMatch(GesturePad.SourceHash()), "HMTrackpad_SourceHash form");
        Equal(0, GesturePad.HMTrackpad_Start(), "start before the application exists");
        Equal(0, GesturePad.HMTrackpad_RecordForTest(3, 15), "a test record while stopped");

        TestHost.HMTestHost_CreateApplication();
        Equal(1, GesturePad.HMTrackpad_Start(), "start on the main thread");
        Equal(1, GesturePad.HMTrackpad_Running(), "running");
        Equal(0, GesturePad.HMTrackpad_RecordForTest(1, 1), "a test record of kind 1");
        Equal(1, GesturePad.HMTrackpad_RecordForTest(3, 15), "a rotate record");
        Equal(1, GesturePad.HMTrackpad_RecordForTest(2, 0.25f), "a magnify record");
        Equal(0, GesturePad.HMTrackpad_Read(null, 4), "read into no buffer");

        var records = new HMTrackpadEvent[4];
        for (int i = 0; i < records.Length; i++) records[i].kind = -7;
        Equal(1, GesturePad.HMTrackpad_Read(records, 1), "read room for one");
        Equal(3, records[0].kind, "oldest first: rotate");
        Equal(4, records[0].phase, "phase changed");
        Equal(15f, records[0].value, "rotation");
        Check(records[0].deltaX == 0 && records[0].deltaY == 0 && records[0].flags == 0 && records[0].modifiers == 0,
            "a test record has no deltas, flags or modifiers");
        Check(records[0].timestamp > 0, "time stamp on the uptime clock");
        Equal(-7, records[1].kind, "nothing written past the count");
        Equal(1, GesturePad.Read(records), "read the rest");
        Equal(2, records[0].kind, "then magnify");
        Equal(0.25f, records[0].value, "magnification");
        Equal(0, GesturePad.Read(records), "the ring is empty");

        // 512 records fill the ring; each one more drops the oldest.
        for (int i = 0; i < 515; i++) GesturePad.HMTrackpad_RecordForTest(2, i);
        Equal(3, GesturePad.HMTrackpad_Dropped(), "dropped after 515 records");
        var all = new HMTrackpadEvent[600];
        Equal(512, GesturePad.Read(all), "a full ring");
        Equal(3f, all[0].value, "the oldest kept record");
        Equal(514f, all[511].value, "the newest record");

        // A synthetic scroll goes through the application's event dispatch.
        Equal(1, GesturePad.HMTrackpad_SendScrollForTest(2, -3), "a line scroll sent");
        Equal(0, GesturePad.HMTrackpad_SendScrollForTest(4, 1), "a scroll of kind 4");
        Equal(1, GesturePad.Read(records), "the scroll's record");
        Equal(HMTrackpadEvent.KindScroll, records[0].kind, "a scroll record");
        Check(records[0].deltaY != 0 && records[0].value == 0, "a vertical scroll delta: " + records[0].deltaY);

        GesturePad.HMTrackpad_Stop();
        Equal(0, GesturePad.HMTrackpad_Running(), "stopped");
        Equal(0, GesturePad.HMTrackpad_Dropped(), "a stop resets the drop count");
    }

    // ---- Tools --------------------------------------------------------------------

    // Mono splits a process's argument text as a POSIX shell would.
    static string Quote(string s) { return "'" + s.Replace("'", "'\\''") + "'"; }

    static string Run(string program, params string[] arguments)
    {
        var start = new ProcessStartInfo(program, string.Join(" ", arguments.Select(Quote))) {
            UseShellExecute = false, RedirectStandardOutput = true, RedirectStandardError = true,
        };
        using (Process p = Process.Start(start))
        {
            string output = p.StandardOutput.ReadToEnd();
            string errors = p.StandardError.ReadToEnd();
            p.WaitForExit();
            // A tool that fails counts: an empty listing would otherwise pass as "nothing exported yet".
            Check(p.ExitCode == 0, program + " exits 0 (it said: " + errors.Trim() + ")");
            return output;
        }
    }

    // "codec,width,height,frames" of a movie's first video stream, as ffprobe
    // counts them by decoding.
    static string Probe(string movie)
    {
        return Run("ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
            "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", movie).Trim();
    }
}
