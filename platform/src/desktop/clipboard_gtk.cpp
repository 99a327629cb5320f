/*
 * Offers secret text on the GTK clipboard and withdraws it later, provided nothing else was copied
 * meanwhile. set_text stores the text, claims the clipboard on the main thread and returns a
 * sequence number; GTK then calls give for a paste and lost when the claim ends.
 * clear_if_unchanged compares that number with the counter, which also advances when another owner
 * appears. The mutex guards the text, because callers and the main thread both touch it.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "gtk_parts.hpp"

namespace lockwren::platform {

namespace {

constexpr const char* kHintTarget = "x-kde-passwordManagerHint";

// The text lives here while we own the clipboard; GTK asks for it on paste.
struct Owned {
  std::mutex mutex;
  core::SecretString text;
};

class GtkClipboard final : public Clipboard {
 public:
  GtkClipboard() : owner_(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr))) {
    run_on_main([this] {
      GtkClipboard* self = this;
      g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change",
                       G_CALLBACK(+[](::GtkClipboard* clipboard, GdkEvent*, gpointer data) {
                         auto* me = static_cast<GtkClipboard*>(data);
                         // Our own claims raise this signal too; counting them would outdate the
                         // number set_text returns.
                         if (gtk_clipboard_get_owner(clipboard) != me->owner_) ++me->sequence_;
                       }),
                       self);
    });
  }
  // Lives as long as the program: the main loop may still call into it.
  ~GtkClipboard() override = default;

  std::optional<std::uint64_t> set_text(core::SecretString text) override {
    {
      std::lock_guard lock(owned_.mutex);
      owned_.text = std::move(text);
    }
    // Shared with the queued closure, which may still run and set the value after this call has
    // given up waiting.
    auto placed = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = placed->get_future();
    auto place = [this, placed] {
      static const GtkTargetEntry kTargets[] = {
          {const_cast<gchar*>("UTF8_STRING"), 0, 0},
          {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
          {const_cast<gchar*>(kHintTarget), 0, 1},
      };
      // GTK hands the callbacks owner_ rather than this, so the way back is stored before the
      // claim is made.
      g_object_set_data(owner_, "lockwren", this);
      placed->set_value(gtk_clipboard_set_with_owner(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), kTargets, 3,
                                                     &GtkClipboard::give, &GtkClipboard::lost, owner_) != FALSE);
    };
    // Queueing from the main thread would block the very loop that has to run the closure, and the
    // wait would time out.
    if (g_main_context_is_owner(g_main_context_default())) {
      place();
    } else {
      run_on_main(place);
    }
    // A copy the desktop did not take is no copy: nothing to clear later.
    if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready || !answer.get()) {
      wipe();
      return std::nullopt;
    }
    return ++sequence_;
  }

  std::uint64_t sequence() const override { return sequence_; }

  bool clear_if_unchanged(std::uint64_t sequence) override {
    std::uint64_t expected = sequence;
    // Check and advance are one atomic step: with the counter at 7, the first call with 7 moves it
    // to 8 and a second call with 7 returns false.
    if (!sequence_.compare_exchange_strong(expected, sequence + 1)) return false;
    wipe();
    run_on_main([this] {
      ::GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      // Checked again on the main thread, since another program may have taken the clipboard while
      // this was queued.
      if (gtk_clipboard_get_owner(clipboard) == owner_) gtk_clipboard_clear(clipboard);
    });
    return true;
  }

 private:
  void wipe() {
    std::lock_guard lock(owned_.mutex);
    owned_.text.clear();
    owned_.text.shrink_to_fit();
  }

  static void give(::GtkClipboard*, GtkSelectionData* selection, guint info, gpointer owner) {
    auto* me = static_cast<GtkClipboard*>(g_object_get_data(G_OBJECT(owner), "lockwren"));
    if (me == nullptr) return;
    // info is the last number of the matching kTargets entry: 1 for the hint, 0 for both text
    // forms.
    if (info == 1) {
      gtk_selection_data_set(selection, gdk_atom_intern_static_string(kHintTarget), 8,
                             reinterpret_cast<const guchar*>("secret"), 6);
      return;
    }
    std::lock_guard lock(me->owned_.mutex);
    gtk_selection_data_set_text(selection, me->owned_.text.data(), static_cast<gint>(me->owned_.text.size()));
  }

  static void lost(::GtkClipboard*, gpointer owner) {
    if (auto* me = static_cast<GtkClipboard*>(g_object_get_data(G_OBJECT(owner), "lockwren"))) me->wipe();
  }

  GObject* owner_;
  Owned owned_;
  std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace

std::unique_ptr<Clipboard> gtk_clipboard() { return std::make_unique<GtkClipboard>(); }

}  // namespace lockwren::platform
