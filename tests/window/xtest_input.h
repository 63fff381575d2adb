#pragma once
// Real pointer input through the X server's test extension: a drag needs real presses and
// releases, since the toolkit grabs the pointer while it lasts. Loaded at run time, so tests
// skip where libXtst is missing instead of failing to link.
#include <dlfcn.h>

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
};

} // namespace lunso::xinput
