// Inside the desktop backend: what its parts (the main loop, windows,
// dialogs) share. Everything here runs on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "platform/alert.h"
#include "platform/app.h"
#include "platform/graphics.h"
#include "platform/host.h"

namespace platform::desktop {

// ---- Windows (desktop_window.cpp) ----
void CreateNativeWindow(Window& window);
void DestroyNativeWindow(Window& window);
void NativeWindowChanged(Window& window);
void PresentNativeFrame(Window& window, const Ref<Image>& frame);
bool NativeFrameStatistics(const Window& window, host::FrameStatistics* statistics);
// The GTK window of a model window, or null.
GtkWindow* NativeWindowOf(const Window* window);
// Stops every window's frames and hides it (terminate).
void HideAllNativeWindows();
void DestroyAllNativeWindows();

// ---- Alerts and the file chooser (desktop_dialogs.cpp) ----
void ShowAlertDialog(Alert& alert, Window* parent);
void DismissAlertDialog(Alert& alert);
void DismissAllAlertDialogs();
bool ShowFileChooser(const host::OpenPanelShown& panel);
void DismissFileChooser();

}  // namespace platform::desktop
