/*
 * Asks an OK or cancel question in a GTK dialog and blocks the caller until it is answered. The
 * dialog is built through run_on_main, and its response handler fulfils the promise the caller
 * waits on. So ask_ok_cancel must not be called on the thread that runs the GTK loop: the wait
 * would keep the answer from arriving.
 */
#include <future>
#include <string>

#include "gtk_parts.hpp"

namespace lockwren::platform {

namespace {

class GtkQuestions final : public Questions {
 public:
  bool ask_ok_cancel(std::string_view title, std::string_view text) override {
    auto answer = std::make_shared<std::promise<bool>>();
    auto answered = answer->get_future();
    run_on_main([title = std::string(title), text = std::string(text), answer] {
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                                 GTK_BUTTONS_NONE, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK, "Annuleren", GTK_RESPONSE_CANCEL, nullptr);
      // Enter cancels; closing the window also counts as no, since only GTK_RESPONSE_OK yields
      // true.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      // The handler's own share in the promise, deleted by GLib together with the closure.
      auto* held = new std::shared_ptr<std::promise<bool>>(answer);
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            (*static_cast<std::shared_ptr<std::promise<bool>>*>(data))->set_value(response == GTK_RESPONSE_OK);
            gtk_widget_destroy(GTK_WIDGET(self));
          }),
          held, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<bool>>*>(data); },
          G_CONNECT_DEFAULT);
      gtk_widget_show(dialog);
    });
    return answered.get();
  }
};

}  // namespace

std::unique_ptr<Questions> gtk_questions() { return std::make_unique<GtkQuestions>(); }

}  // namespace lockwren::platform
