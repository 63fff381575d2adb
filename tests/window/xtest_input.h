#pragma once
// Real pointer input through the X server's test extension: a drag needs real presses and
// releases, since the toolkit grabs the pointer while it lasts. Loaded at run time, so tests
// skip where libXtst is missing instead of failing to link.
#include <dlfcn.h>
#include <gdk/gdk.h>

#include <chrono>

#include "shell/app.h"

// From gdkx.h, which would bring Xlib's macros into every test.
extern "C" void* gdk_x11_display_get_xdisplay(GdkDisplay* display);

namespace lunso::xinput {

struct XTest {
  using Motion = int (*)(void*, int, int, int, unsigned long);
  using Button = int (*)(void*, unsigned, int, unsigned long);
  using Flush = int (*)(void*);
  using Key = int (*)(void*, unsigned, int, unsigned long);
  using Keycode = unsigned char (*)(void*, unsigned long);
  Motion motion = nullptr;
  Button button = nullptr;
  Flush flush = nullptr;
  Key key = nullptr;          // by key code
  Keycode keycode = nullptr;  // the key code of a key symbol
  XTest() {
    void* lib = dlopen("libXtst.so.6", RTLD_NOW);
    if (!lib) return;
    motion = reinterpret_cast<Motion>(dlsym(lib, "XTestFakeMotionEvent"));
    button = reinterpret_cast<Button>(dlsym(lib, "XTestFakeButtonEvent"));
    flush = reinterpret_cast<Flush>(dlsym(RTLD_DEFAULT, "XFlush"));
    key = reinterpret_cast<Key>(dlsym(lib, "XTestFakeKeyEvent"));
    keycode = reinterpret_cast<Keycode>(dlsym(RTLD_DEFAULT, "XKeysymToKeycode"));
  }
  bool ok() const { return motion && button && flush; }

  // Runs `fn` with the X display on the toolkit's thread, then sends what it queued.
  template <typename F>
  void send(shell::App& app, F&& fn) {
    app.call_main(
        [&] {
          void* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
          fn(display);
          flush(display);
        },
        std::chrono::seconds(5));
  }
};

} // namespace lunso::xinput
