// Alerts and the open panel of the desktop backend.
//
// An alert is a dialog window of its own titled with the alert's message:
// an icon for its style, the message and informative texts, and its buttons
// in the order added, the first the default (Return presses it, and it has
// the keyboard focus when the dialog opens). On a sheet the dialog is modal
// and transient for the parent's window; a press answers through
// host::PressAlertButton, which ends the sheet with 1000 + index and so
// takes the dialog down (dismissAlert). A dialog shown on its own keeps
// floating above; a press there changes nothing, as in the model, and the
// window manager's close does not take it away either.
//
// The open panel is GtkFileChooserNative: the desktop portal's chooser when
// a portal runs, GTK's own dialog otherwise. Its title is the panel's
// message, its accept button the prompt; it opens in the panel's folder,
// takes several files when the panel does, and filters by the MIME types of
// the panel's content types. Every choice goes to host::AnswerOpenPanel, so
// the panel's own rules decide; a refused one brings the chooser back with
// the reason in its title.

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "desktop.h"
#include "platform/host_alert.h"
#include "platform/open_panel.h"

namespace platform::desktop {
namespace {

// ---- Alerts ----

struct AlertDialog {
  const Alert* alert;
  GtkWindow* window;
};

std::vector<AlertDialog>& Dialogs() {
  static auto* dialogs = new std::vector<AlertDialog>;
  return *dialogs;
}

const char* IconName(AlertStyle style) {
  switch (style) {
    case AlertStyle::Informational:
      return "dialog-information";
    case AlertStyle::Critical:
      return "dialog-error";
    case AlertStyle::Warning:
    default:
      return "dialog-warning";
  }
}

void OnButton(GtkButton* button, gpointer alert) {
  const int index = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "hm-button-index"));
  host::PressAlertButton(static_cast<const Alert*>(alert), index);
}

gboolean KeepOpen(GtkWindow*, gpointer) {
  return TRUE;  // only a button or the model takes an alert down
}

GtkWidget* Label(const std::string& text, bool heading) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  if (heading) gtk_widget_add_css_class(label, "title-4");
  return label;
}

void DestroyLater(GtkWindow* window) {
  // Not inside the button's own signal: after it returns.
  gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer w) -> gboolean {
        gtk_window_destroy(GTK_WINDOW(w));
        g_object_unref(w);
        return G_SOURCE_REMOVE;
      },
      window, nullptr);
}

// ---- The file chooser ----

struct Chooser {
  GtkFileChooserNative* native = nullptr;
  std::string message;
};

Chooser& TheChooser() {
  static auto* chooser = new Chooser;
  return *chooser;
}

std::vector<std::string> ChosenPaths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GListModel* files = gtk_file_chooser_get_files(chooser);
  const guint n = g_list_model_get_n_items(files);
  for (guint i = 0; i < n; ++i) {
    auto* file = static_cast<GFile*>(g_list_model_get_item(files, i));
    if (char* path = g_file_get_path(file)) {
      paths.emplace_back(path);
      g_free(path);
    }
    g_object_unref(file);
  }
  g_object_unref(files);
  return paths;
}

void OnChooserResponse(GtkNativeDialog* dialog, int response, gpointer) {
  if (response != GTK_RESPONSE_ACCEPT) {
    host::AnswerOpenPanel(kModalResponseCancel);
    return;
  }
  std::string refusal;
  if (host::AnswerOpenPanel(kModalResponseOK, ChosenPaths(GTK_FILE_CHOOSER(dialog)), &refusal))
    return;
  fprintf(stderr, "REFUSED %s\n", refusal.c_str());
  // Refused: the chooser comes back, saying why.
  const std::string title = TheChooser().message.empty()
                                ? refusal
                                : TheChooser().message + " \u2014 " + refusal;
  gtk_native_dialog_set_title(dialog, title.c_str());
  // Once the chooser has finished closing itself.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        if (TheChooser().native == d) gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
        return G_SOURCE_REMOVE;
      },
      dialog, nullptr);
}

// The MIME supertypes of the panel's content types.
GtkFileFilter* FilterFor(const std::vector<std::string>& identifiers) {
  if (identifiers.empty()) return nullptr;
  GtkFileFilter* filter = gtk_file_filter_new();
  std::string name;
  for (const std::string& id : identifiers) {
    if (id == ContentType::Image().identifier()) {
      gtk_file_filter_add_mime_type(filter, "image/*");
      name += name.empty() ? "Images" : ", images";
    } else if (id == ContentType::Movie().identifier()) {
      gtk_file_filter_add_mime_type(filter, "video/*");
      name += name.empty() ? "Movies" : " and movies";
    }
  }
  gtk_file_filter_set_name(filter, name.c_str());
  return filter;
}

}  // namespace

void ShowAlertDialog(Alert& alert, Window* parent) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  g_object_ref_sink(window);
  gtk_window_set_title(window, alert.messageText().c_str());
  gtk_window_set_resizable(window, FALSE);
  if (GtkWindow* owner = parent ? NativeWindowOf(parent) : nullptr) {
    gtk_window_set_transient_for(window, owner);
    gtk_window_set_modal(window, TRUE);
  }
  g_signal_connect(window, "close-request", G_CALLBACK(KeepOpen), nullptr);

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  for (auto side : {&gtk_widget_set_margin_top, &gtk_widget_set_margin_bottom,
                    &gtk_widget_set_margin_start, &gtk_widget_set_margin_end})
    side(content, 18);
  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* icon = gtk_image_new_from_icon_name(IconName(alert.alertStyle()));
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 48);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_box_append(GTK_BOX(texts), Label(alert.messageText(), true));
  if (!alert.informativeText().empty())
    gtk_box_append(GTK_BOX(texts), Label(alert.informativeText(), false));
  gtk_box_append(GTK_BOX(top), icon);
  gtk_box_append(GTK_BOX(top), texts);
  gtk_box_append(GTK_BOX(content), top);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(buttons, GTK_ALIGN_END);
  GtkWidget* first = nullptr;
  int index = 0;
  for (const std::string& title : alert.buttons()) {
    GtkWidget* button = gtk_button_new_with_label(title.c_str());
    g_object_set_data(G_OBJECT(button), "hm-button-index", GINT_TO_POINTER(index));
    g_signal_connect(button, "clicked", G_CALLBACK(OnButton), &alert);
    gtk_box_append(GTK_BOX(buttons), button);
    if (index == 0) {
      first = button;
      gtk_widget_add_css_class(button, "suggested-action");
    }
    ++index;
  }
  gtk_box_append(GTK_BOX(content), buttons);
  gtk_window_set_child(window, content);
  if (first) {
    gtk_window_set_default_widget(window, first);
    gtk_window_set_focus(window, first);
  }
  gtk_window_present(window);
  Dialogs().push_back({&alert, window});
}

void DismissAlertDialog(Alert& alert) {
  auto& dialogs = Dialogs();
  auto it = std::find_if(dialogs.begin(), dialogs.end(),
                         [&](const AlertDialog& d) { return d.alert == &alert; });
  if (it == dialogs.end()) return;
  GtkWindow* window = it->window;
  dialogs.erase(it);
  DestroyLater(window);
}

void DismissAllAlertDialogs() {
  auto dialogs = std::move(Dialogs());
  Dialogs().clear();
  for (const AlertDialog& d : dialogs) {
    gtk_window_destroy(d.window);
    g_object_unref(d.window);
  }
}

bool ShowFileChooser(const host::OpenPanelShown& panel) {
  DismissFileChooser();
  Chooser& c = TheChooser();
  c.message = panel.message;
  const bool foldersOnly = panel.canChooseDirectories && !panel.canChooseFiles;
  Application* app = Application::Shared();
  GtkWindow* parent = app ? NativeWindowOf(app->mainWindow()) : nullptr;
  const std::string title = panel.message.empty() ? "Open" : panel.message;
  c.native = gtk_file_chooser_native_new(
      title.c_str(), parent,
      foldersOnly ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      panel.prompt.empty() ? nullptr : panel.prompt.c_str(), nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(c.native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(c.native), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, panel.allowsMultipleSelection);
  if (!panel.directory.empty()) {
    GFile* folder = g_file_new_for_path(panel.directory.c_str());
    gtk_file_chooser_set_current_folder(chooser, folder, nullptr);  // a missing folder: GTK's own
    g_object_unref(folder);
  }
  if (GtkFileFilter* filter = FilterFor(panel.allowedContentTypes)) {
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_file_chooser_set_filter(chooser, filter);
    g_object_unref(filter);
  }
  g_signal_connect(c.native, "response", G_CALLBACK(OnChooserResponse), nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(c.native));
  return true;
}

void DismissFileChooser() {
  Chooser& c = TheChooser();
  if (!c.native) return;
  GtkFileChooserNative* native = c.native;
  c.native = nullptr;
  g_signal_handlers_disconnect_by_func(native, reinterpret_cast<gpointer>(OnChooserResponse),
                                       nullptr);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
  g_object_unref(native);
}

}  // namespace platform::desktop
