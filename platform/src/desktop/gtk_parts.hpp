#pragma once
// What the desktop sources share; GTK types stay in this folder.
#include <functional>
#include <memory>

#include <gtk/gtk.h>

#include <lockwren/platform/clipboard.hpp>
#include <lockwren/platform/question.hpp>

namespace lockwren::platform {

// Queues fn on the default main context (GTK's thread); safe from any thread.
void run_on_main(std::function<void()> fn);

// The logo at size x size, or null when cairo fails. Caller unrefs.
GdkPixbuf* logo_pixbuf(int size);

std::unique_ptr<Clipboard> gtk_clipboard();
std::unique_ptr<Questions> gtk_questions();

}  // namespace lockwren::platform
