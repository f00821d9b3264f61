// A plain Mono program as a managed game outside the engine would be: it
// loads the libraries by their bare names, plays the engine and the window
// server through libhmhost alone (no test library), and checks what comes
// back: gestures polled from GesturePad, ten rendered frames recorded with
// ReportCapture, a two-frame timelapse of two snapshots, the quit alert
// answered, an open panel answered.
//
//   mono host_program.exe
//
// Its files go into a scratch folder of its own, removed at the end.
// Exit status 0 when every check holds; each failure is one line on
// standard error.
using System;
using System.Diagnostics;
using System.IO;
using Hollowmere.Native;

static class HostProgram
{
    static int failures;

    static void Check(bool ok, string what)
    {
        if (ok) return;
        Console.Error.WriteLine("host_program: " + what);
        failures++;
    }

    static byte[] Run(string program, string arguments)
    {
        var start = new ProcessStartInfo(program, arguments)
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        };
        // A sanitizer's runtime preloaded for the libraries is not the tool's.
        start.EnvironmentVariables.Remove("LD_PRELOAD");
        using (var process = Process.Start(start))
        using (var output = new MemoryStream())
        {
            process.StandardOutput.BaseStream.CopyTo(output);
            process.WaitForExit();
            return process.ExitCode == 0 ? output.ToArray() : null;
        }
    }

    // The frames ffprobe counts by decoding the movie, or -1.
    static int DecodedFrames(string movie)
    {
        byte[] text = Run("ffprobe", "-v error -count_frames -select_streams v:0 "
            + "-show_entries stream=nb_read_frames -of csv=p=0 \"" + movie + "\"");
        int frames;
        return text != null && int.TryParse(System.Text.Encoding.ASCII.GetString(text).Trim(), out frames)
            ? frames : -1;
    }

    // The RGB of the centre pixel of each decoded frame, as ffmpeg decodes it.
    static byte[][] CentrePixels(string movie, int width, int height)
    {
        byte[] raw = Run("ffmpeg", "-v error -i \"" + movie + "\" -f rawvideo -pix_fmt rgb24 -");
        if (raw == null) return new byte[0][];
        int frameBytes = width * height * 3;
        var pixels = new byte[raw.Length / frameBytes][];
        int centre = ((height / 2) * width + width / 2) * 3;
        for (int i = 0; i < pixels.Length; i++)
            pixels[i] = new[] { raw[i * frameBytes + centre], raw[i * frameBytes + centre + 1],
                                raw[i * frameBytes + centre + 2] };
        return pixels;
    }

    static int Main()
    {
        string scratch = Path.Combine(Path.GetTempPath(), "hm-host-program-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(scratch);
        try
        {
            return Play(scratch);
        }
        finally
        {
            Directory.Delete(scratch, true);
        }
    }

    static int Play(string scratch)
    {
        const int width = 320, height = 240;

        Check(HollowmereHost.HMHost_CreateApplication() == 1, "HMHost_CreateApplication");
        int window = HollowmereHost.HMHost_CreateGameWindow(width, height);
        Check(window == 1, "HMHost_CreateGameWindow gave " + window);

        // Gestures through the application's dispatch, polled from the ring.
        Check(GesturePad.HMTrackpad_Start() == 1, "HMTrackpad_Start");
        Check(HollowmereHost.HMHost_SendPinch(new[] { 0.25, 0.5 }, 2, 0) == 5, "HMHost_SendPinch");
        Check(HollowmereHost.HMHost_SendRotation(new[] { 15f }, 1, 0) == 4, "HMHost_SendRotation");
        Check(HollowmereHost.HMHost_SendScroll(0, -12, HollowmereHost.PhaseBegan, HollowmereHost.PhaseNone,
            1, 0, HollowmereHost.ModifierCommand) == 1, "HMHost_SendScroll");
        var records = new HMTrackpadEvent[32];
        int read = GesturePad.Read(records);
        Check(read == 10, "read " + read + " gesture records, not 10");
        int magnify = 0, rotate = 0;
        float scale = 0, degrees = 0;
        for (int i = 0; i < read && i < 9; i++)
        {
            if (records[i].kind == HMTrackpadEvent.KindMagnify) { magnify++; scale += records[i].value; }
            if (records[i].kind == HMTrackpadEvent.KindRotate) { rotate++; degrees += records[i].value; }
        }
        Check(magnify == 5 && scale == 0.75f, "the pinch's records");
        Check(rotate == 4 && degrees == 15f, "the rotation's records");
        HMTrackpadEvent scroll = records[9];
        Check(scroll.kind == HMTrackpadEvent.KindScroll && scroll.deltaY == -12 && scroll.flags == 1
            && scroll.phase == HollowmereHost.PhaseBegan && scroll.modifiers == 8, "the scroll's record");
        GesturePad.HMTrackpad_Stop();

        // Ten rendered frames recorded; a frame the encoder is not ready for
        // is offered again a little later.
        string recording = Path.Combine(scratch, "recording.mp4");
        Check(ReportCapture.HMCapture_Start(recording, width, height, 30, 2000000) == 1, ReportCapture.LastError());
        for (int i = 0; i < 10; i++)
        {
            HollowmereHost.HMHost_SetGameColor(window, i / 10f, 0.5f, 1 - i / 10f, 1);
            HollowmereHost.HMHost_RunOnce();
            int w, h;
            byte[] frame = HollowmereHost.RenderWindow(window, -1, out w, out h);
            Check(frame != null && w == width && h == height, "HMHost_RenderWindowRGBA");
            if (frame == null) break;
            int appended = 0;
            for (int attempt = 0; attempt < 500 && appended == 0; attempt++)
            {
                appended = ReportCapture.HMCapture_Append(frame, w, h, w * 4, 0, i / 30.0);
                if (appended == 0) HollowmereHost.HMHost_RunFor(0.01);
            }
            Check(appended == 1, "frame " + i + ": HMCapture_Append gave " + appended + " " + ReportCapture.LastError());
        }
        Check(ReportCapture.HMCapture_Finish() == 1, ReportCapture.LastError());
        Check(ReportCapture.HMCapture_Appended() == 10, "HMCapture_Appended");
        Check(DecodedFrames(recording) == 10, "the recording does not decode to ten frames");

        // Two snapshots, red then blue, made into a timelapse.
        string red = Path.Combine(scratch, "red.jpg"), blue = Path.Combine(scratch, "blue.jpg");
        HollowmereHost.HMHost_SetGameColor(window, 1, 0, 0, 1);
        Check(HollowmereHost.HMHost_RenderWindowJPEG(window, -1, red, 90) == 1, "HMHost_RenderWindowJPEG");
        HollowmereHost.HMHost_SetGameColor(window, 0, 0, 1, 1);
        Check(HollowmereHost.HMHost_RenderWindowJPEG(window, -1, blue, 90) == 1, "HMHost_RenderWindowJPEG");
        string timelapse = Path.Combine(scratch, "timelapse.mp4"), error;
        Check(HollowmereTimelapse.EncodeJpegs(timelapse, new[] { red, blue }, width, height, 2, 0, out error) == 1,
            "EncodeJpegs: " + error);
        Check(DecodedFrames(timelapse) == 2, "the timelapse does not decode to two frames");
        byte[][] centres = CentrePixels(timelapse, width, height);
        Check(centres.Length == 2 && centres[0][0] > 200 && centres[0][2] < 60 && centres[1][2] > 200
            && centres[1][0] < 60, "the timelapse's frames are not red, then blue");

        // The quit alert, shown as a sheet on the game window, answered with Quit.
        HollowmereCritters.HMAlert_Show("Leave the burrow?", null, null, null);
        Check(HollowmereHost.AlertText(0) == "Leave the burrow?" && HollowmereHost.AlertText(1) == ""
            && HollowmereHost.AlertText(2) == "OK" && HollowmereHost.AlertText(3) == "Quit"
            && HollowmereHost.AlertText(4) == null, "the alert's texts");
        Check(HollowmereHost.HMHost_AlertWindow() == window, "the alert is not a sheet on the game window");
        Check(HollowmereHost.HMHost_PressAlertButton(1) == 1001, "pressing Quit");
        Check(HollowmereCritters.HMAlert_IsOpen() == 0 && HollowmereHost.HMHost_TerminateRequests() == 1,
            "Quit did not ask the application to terminate");

        // The open panel, answered with the red snapshot; then a folder, which
        // the panel refuses, so it is cancelled.
        HollowmereHost.HMHost_AnswerOpenPanels(1, red);
        string[] chosen = ReportCapture.OpenPanel(scratch, "Pick a picture");
        Check(chosen != null && chosen.Length == 1 && chosen[0] == red, "the open panel's answer");
        Check(HollowmereHost.OpenPanelMessage() == "Pick a picture" && HollowmereHost.HMHost_OpenPanelCount() == 1,
            "the open panel as shown");
        HollowmereHost.HMHost_AnswerOpenPanels(1, scratch);
        chosen = ReportCapture.OpenPanel(scratch, "Pick a folder");
        Check(chosen != null && chosen.Length == 0 && HollowmereHost.OpenPanelRefusal() != null,
            "a refused answer did not cancel the panel");

        if (failures == 0) Console.WriteLine("host_program: every check held");
        return failures == 0 ? 0 : 1;
    }
}
