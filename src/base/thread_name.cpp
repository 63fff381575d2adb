#include "base/thread_name.h"

#include <pthread.h>
#include <string>

namespace lunso::base {

void set_thread_name(std::string_view name) {
  std::size_t n = name.size() < 15 ? name.size() : 15;
  // Step back over continuation bytes so the kept name stays valid UTF-8.
  if (n < name.size()) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  std::string cut(name.substr(0, n));
  if (cut.find('\0') != std::string::npos) cut.resize(cut.find('\0'));
  pthread_setname_np(pthread_self(), cut.c_str());
}

} // namespace lunso::base
