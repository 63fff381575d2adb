#pragma once
// The commands whose owning module is not built yet. Each answers kNotImplemented after
// taking the arguments the table declares. When a module lands, its names leave the list
// in not_built.cpp and the module registers its own handlers.
#include <span>
#include <string_view>

#include "dispatch/dispatcher.h"

namespace lunso::dispatch {

std::span<const std::string_view> not_built_commands();

// The handler every not-yet-built command answers with.
Handler not_implemented_handler();

// Registers `not_implemented_handler` for every name of `not_built_commands`.
void register_not_built(Dispatcher& dispatcher);

} // namespace lunso::dispatch
