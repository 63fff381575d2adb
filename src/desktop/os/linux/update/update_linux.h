#pragma once
// Whether the running executable is the copy that the product's Debian package installed:
// only such a copy can replace itself through the package manager.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunso::os {

// The package kind the packager recorded in the executable: "deb" in a copy staged into the
// Debian package, "none" in every other build.
std::string_view package_kind();

// Whether `path` equals one whole line of the listing. Lines end at a line feed; a carriage
// return right before it is not part of the line.
bool lists_file(std::string_view path, std::string_view listing);

struct DebProbe {
  std::string_view package_kind;
  // The running executable as the system reports it; nothing when it cannot be read.
  std::optional<std::string> executable;
  // The environment of the package query ("NAME=value"); nothing means this process's own.
  std::optional<std::vector<std::string>> env;
};

// The executable's path when the build is a Debian package's, the executable lies in /usr/bin
// and the package named after it lists exactly that path; otherwise nothing. Never fails: every
// failure, including a query that cannot run, gives nothing, and an unpackaged build runs no
// process.
std::optional<std::string> find_deb_install(const DebProbe& probe);
// The same for this process, with its own record, executable and environment.
std::optional<std::string> find_deb_install();

// INSTALLED: the finding for this process, made once on first use (concurrent first readers
// wait for it) and never changed afterwards.
const std::optional<std::string>& installed();

} // namespace lunso::os
