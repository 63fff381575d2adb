#pragma once
// Address helpers of the bridge and the schemes.
#include <string>
#include <string_view>

namespace lunso::shell {

// Origin of an address as "scheme://host[:port]": scheme lower-cased, and for the web schemes
// the host too, with the scheme's default port left out; a blob address gives the origin of the
// address inside it. "null" for an address without a host.
std::string origin_of(std::string_view url);

// Percent-decodes every "%" followed by two hexadecimal digits; everything else stays as it is.
std::string percent_decode(std::string_view text);

} // namespace lunso::shell
