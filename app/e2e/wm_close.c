/* Asks the top-level window with the given title to close, as a window
   manager's close button does (WM_DELETE_WINDOW); exit 1 when none has it. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>

static Window find(Display* display, Window at, const char* title) {
  char* name = NULL;
  if (XFetchName(display, at, &name) && name != NULL) {
    const int same = strcmp(name, title) == 0;
    XFree(name);
    if (same) return at;
  }
  Window root, parent, *children = NULL;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, at, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && found == 0; ++i) found = find(display, children[i], title);
    if (children != NULL) XFree(children);
  }
  return found;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) return 2;
  const Window window = find(display, DefaultRootWindow(display), argv[1]);
  if (window == 0) return 1;
  XEvent event;
  memset(&event, 0, sizeof(event));
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
