// The provider key's files: "CREDENTIALS\0ENV\0KEY", the ".credentials.yaml" and ".env" texts
// as the key is looked up in them, and a pasted key written into that ".env". A key found is a
// usable value on one line of its text; writing a key leaves exactly that key to be found (none
// when it is not usable, and none after taking the key out), and writing it again changes
// nothing where the text has no CR.
#include <string>

#include "desktop/agent/keys.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

std::string_view without_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

void check_found(const std::optional<std::string>& key, std::string_view text) {
  if (!key) return;
  require(!key->empty() && *key != "null" && *key != "~");
  require(key->find('\n') == std::string::npos && text.find(*key) != std::string_view::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::parts(fuzz::text(data, size), 3);
  const std::string_view credentials = parts[0];
  const std::string_view env = parts[1];
  check_found(agent::key_in_credentials(credentials), credentials);
  check_found(agent::key_in_env(env), env);

  const std::string key = agent::clean_key(parts[2]);
  require(base::is_valid_utf8(key));
  const std::string_view bare = without_quotes(key);
  const bool usable = !bare.empty() && bare != "null" && bare != "~";
  const std::string with_key = agent::env_text_with_key(env, key);
  const auto found = agent::key_in_env(with_key);
  require(usable ? found == std::string(bare) : !found);
  // A line that ends in a lone CR before the text's end gains an LF after it, which makes the
  // text one with CR LF ends for the next rewrite: only texts without CR are rewritten alike.
  if (env.find('\r') == std::string_view::npos) require(agent::env_text_with_key(with_key, key) == with_key);
  require(!agent::key_in_env(agent::env_text_with_key(env, std::nullopt)));
  return 0;
}
