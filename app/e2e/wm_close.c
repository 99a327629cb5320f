/* Asks the top-level window with the given title to close, as a window
   manager's close button does (WM_DELETE_WINDOW); exit 1 when none has it.
   With --shown PID it only tells: exit 0 when a window of that process is on
   the screen, 1 when none is. */
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Walks the X window tree depth first from the root, and either sends a close request to one
   window or reports whether one is visible. find compares a window's own name before it goes into
   the children and returns the first exact match, or 0. shown_of makes the same walk by process id
   and map state. main picks one of the two and turns its result into the exit code. */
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

static int shown_of(Display* display, Window at, Atom pid_atom, unsigned long pid) {
  Atom type;
  int format;
  unsigned long count = 0, left = 0;
  unsigned char* data = NULL;
  int shown = 0;
  if (XGetWindowProperty(display, at, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left, &data) ==
          Success &&
      data != NULL) {
    XWindowAttributes attributes;
    /* Xlib returns format 32 data as an array of long, so the id is read as unsigned long even
       where that has 64 bits; count == 1 rules out an empty property. IsViewable also requires the
       ancestors to be mapped. */
    shown = count == 1 && *(unsigned long*)data == pid && XGetWindowAttributes(display, at, &attributes) &&
            attributes.map_state == IsViewable;
  }
  if (data != NULL) XFree(data);
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  if (!shown && XQueryTree(display, at, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !shown; ++i) shown = shown_of(display, children[i], pid_atom, pid);
  }
  if (children != NULL) XFree(children);
  return shown;
}

int main(int argc, char** argv) {
  const int shown = argc == 3 && strcmp(argv[1], "--shown") == 0;
  /* Exit 2 means wrong use or no display, apart from the 1 for no match. A lone --shown has argc
     2, so it is searched for as a title. */
  if (argc != 2 && !shown) return 2;
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) return 2;
  if (shown) {
    const int viewable = shown_of(display, DefaultRootWindow(display), XInternAtom(display, "_NET_WM_PID", False),
                                  strtoul(argv[2], NULL, 10));
    XCloseDisplay(display);
    return viewable ? 0 : 1;
  }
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
  /* With an empty event mask the server delivers the event to the client that created the window. */
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
