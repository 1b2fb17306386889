// The shell's plug-ins: link and program operations, native dialogs, and the
// updater (whose operations are commands of the back end). Each operation runs
// on the GTK main thread after its permission was checked, and never blocks
// it: dialogs answer from their "response" signal.
#include <gtk/gtk.h>

#include "app/window.h"

namespace app {
namespace {

std::string text_arg(const nlohmann::json& args, const char* key, const std::string& fallback = "") {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return fallback;
}

bool flag_arg(const nlohmann::json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// Owned by a dialog's "response" handler until it fires once.
struct DialogReply {
  base::Responder respond;
  bool multiple = false;
};

void ask(const PluginCall& call, base::Responder respond) {
  if (!call.args.is_object() || !call.args.contains("message") || !call.args["message"].is_string()) {
    respond(base::err("dialog.ask: the message must be a string"));
    return;
  }
  const std::string message = call.args["message"].get<std::string>();
  const std::string title = text_arg(call.args, "title");
  const std::string ok = text_arg(call.args, "okLabel", "Ok");
  const std::string cancel = text_arg(call.args, "cancelLabel", "Cancel");
  // "%s": the message is shown as plain text, never as a format or markup.
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(call.parent_window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             message_type(text_arg(call.args, "kind", "info")), GTK_BUTTONS_NONE, "%s",
                             message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
  // A warning asks before something that destroys or restarts: a Return
  // meant for something else must not confirm it, so there the default is
  // the cancel button, as GNOME's guidelines ask of destructive questions.
  const bool warning = text_arg(call.args, "kind", "info") == "warning";
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), warning ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
  // A long name or path holds no space to break at: the text breaks inside
  // words too, so that the question stays within the window, and without a
  // hyphen of its own, which would read as part of a name.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* parts = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* p = parts; p; p = p->next) {
    if (!GTK_IS_LABEL(p->data)) continue;
    gtk_label_set_line_wrap_mode(GTK_LABEL(p->data), PANGO_WRAP_WORD_CHAR);
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
    gtk_label_set_attributes(GTK_LABEL(p->data), attrs);
    pango_attr_list_unref(attrs);
  }
  g_list_free(parts);
  auto* owned = new DialogReply{std::move(respond)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* r = static_cast<DialogReply*>(data);
        if (r->respond) r->respond(nlohmann::ordered_json(response == GTK_RESPONSE_OK));
        r->respond = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      owned, [](gpointer data, GClosure*) { delete static_cast<DialogReply*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

nlohmann::ordered_json chosen_files(GtkFileChooser* chooser, bool multiple) {
  if (!multiple) {
    char* name = gtk_file_chooser_get_filename(chooser);
    if (!name) return nullptr;
    nlohmann::ordered_json out = std::string(name);
    g_free(name);
    return out;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n; n = n->next) out.push_back(std::string(static_cast<char*>(n->data)));
  g_slist_free_full(names, g_free);
  return out.empty() ? nlohmann::ordered_json(nullptr) : out;
}

void file_chooser(const PluginCall& call, base::Responder respond, GtkFileChooserAction action) {
  const std::string title = text_arg(call.args, "title");
  const bool multiple = action != GTK_FILE_CHOOSER_ACTION_SAVE && flag_arg(call.args, "multiple");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                              GTK_WINDOW(call.parent_window), action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (auto name = text_arg(call.args, "defaultPath"); !name.empty())
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
  }
  auto* owned = new DialogReply{std::move(respond), multiple};
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* r = static_cast<DialogReply*>(data);
        nlohmann::ordered_json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) answer = chosen_files(GTK_FILE_CHOOSER(d), r->multiple);
        if (r->respond) r->respond(std::move(answer));
        r->respond = nullptr;
        g_object_unref(d);  // the reference taken when the chooser was made
      }),
      owned, [](gpointer data, GClosure*) { delete static_cast<DialogReply*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void open_with_default_handler(const PluginCall& call, base::Responder respond) {
  const std::string target = text_arg(call.args, "path");
  // Only links: a path or another scheme from the page would let it run or
  // open arbitrary local things through the default handler.
  if (!is_external_link(target)) {
    respond(base::err("shell.open: only http, https, mailto and tel links may be opened"));
    return;
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    respond(base::err(message));
    return;
  }
  respond(nlohmann::ordered_json(nullptr));
}

// No program is configured for the page, so every request is refused without
// running anything.
void run_configured_program(const PluginCall& call, base::Responder respond) {
  const std::string program = text_arg(call.args, "program");
  respond(base::err("shell: program \"" + program + "\" is not configured; no program may be run from the page"));
}

}  // namespace

Plugin shell_plugin() {
  return Plugin{"shell",
                {{"open", "shell:allow-open", open_with_default_handler},
                 {"execute", "shell:allow-execute", run_configured_program},
                 {"spawn", "shell:allow-spawn", run_configured_program}}};
}

Plugin dialog_plugin() {
  return Plugin{"dialog",
                {{"ask", "dialog:allow-message", ask},
                 {"open", "dialog:allow-open",
                  [](const PluginCall& call, base::Responder respond) {
                    file_chooser(call, std::move(respond),
                                 flag_arg(call.args, "directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                  : GTK_FILE_CHOOSER_ACTION_OPEN);
                  }},
                 {"save", "dialog:allow-save", [](const PluginCall& call, base::Responder respond) {
                    file_chooser(call, std::move(respond), GTK_FILE_CHOOSER_ACTION_SAVE);
                  }}}};
}

// The updater's work is done by the back end's update commands.
Plugin updater_plugin() { return Plugin{"updater", {}}; }

}  // namespace app
