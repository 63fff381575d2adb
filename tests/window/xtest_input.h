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
  Motion motion = nullptr;
  Button button = nullptr;
  Flush flush = nullptr;
  XTest() {
    void* lib = dlopen("libXtst.so.6", RTLD_NOW);
    if (!lib) return;
    motion = reinterpret_cast<Motion>(dlsym(lib, "XTestFakeMotionEvent"));
    button = reinterpret_cast<Button>(dlsym(lib, "XTestFakeButtonEvent"));
    flush = reinterpret_cast<Flush>(dlsym(RTLD_DEFAULT, "XFlush"));
  }
  bool ok() const { return motion && button && flush; }
};

} // namespace lunso::xinput
