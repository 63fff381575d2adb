#pragma once
// Passwords for the servers the agent tools start on loopback: 32 lowercase hex characters
// from the system's random source, nothing a local user could guess from the clock.
#include <string>

#include "base/random.h"

namespace lunso::agent {

inline std::string random_password() { return base::random_token(); }

}  // namespace lunso::agent
