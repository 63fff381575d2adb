#pragma once
// Reading "file" URIs from file lists that other programs hand over (drops, the clipboard).
#include <optional>
#include <string>
#include <string_view>

namespace lunso::base {

// The local path of one "file" URI: none when GLib cannot read it (another scheme, a relative
// reference, a bad escape, a NUL byte) or when it names a host other than "localhost" (in any
// case): GLib would hand back the path part of "file://otherhost/etc/passwd" as a local path.
std::optional<std::string> file_uri_path(std::string_view uri);

} // namespace lunso::base
