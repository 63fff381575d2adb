/*
 * Finds, checks and stores the API keys that the agent tools use. A pasted DeepSeek key is
 * cleaned, tried against the service by a small Node script, and written to the tool's ".env"
 * unless the service refused it; reading a key back looks through the credentials file, the
 * environment and then ".env". A pasted opencode key is not written here but handed to an opencode
 * server started for the purpose. Outcomes of DeepSeek checks are shared by all callers through a
 * map guarded by a mutex.
 */
#include "desktop/agent/keys.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/siphash.h"
#include "base/text.h"
#include "desktop/agent/opencode.h"
#include "desktop/storage/atomic.h"

namespace lunso::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKeyName = "DEEPSEEK_API_KEY";

// Asks DeepSeek's balance endpoint with the key from the environment and prints one line:
// "<status> <is_available>", or "error -" when no reply came within 8 seconds.
constexpr const char* kCheckScript =
    "const https=require('https');let said=false;let timer;"
    "const say=l=>{if(said)return;said=true;clearTimeout(timer);console.log(l);};"
    "const r=https.request('https://api.deepseek.com/user/balance',{headers:{Authorization:'Bearer '+"
    "(process.env.LUNSO_DSH_KEY||''),Accept:'application/json'}},s=>{let b='';s.setEncoding('utf8');"
    "s.on('data',c=>{b+=c;});s.on('error',()=>say('error -'));s.on('end',()=>{let t='-';"
    "try{t=String(JSON.parse(b).is_available);}catch(e){}say(s.statusCode+' '+t);});});"
    "timer=setTimeout(()=>{say('error -');r.destroy(new Error('abort'));},8000);"
    "r.on('error',()=>say('error -'));r.end();";

// Held only around a lookup or a store, not while a check runs, so two callers with the same new
// key may both ask the service.
std::mutex g_checks_mutex;
std::map<std::uint64_t, KeyCheck> g_key_checks;  // KEY_CHECKS: by hash, never the key

std::uint64_t key_hash(std::string_view key) {
  std::string data(key);
  data.push_back('\xff');
  return base::siphash13(0, 0, data);
}

// Far above what the DeepSeek tool's ".env" and ".credentials.yaml" hold: a few settings.
constexpr std::uint64_t kMaxDshFile = 1 << 20;

// Strips any run of either quote character from each end, without asking for pairs: both "'abc'"
// and 'abc come out as abc.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

// "null" and "~" are how YAML writes no value. Quotes are removed first, so a quoted "null" counts
// as no key too.
bool usable(std::string_view value) {
  std::string_view v = strip_quotes(base::trim(value));
  return !v.empty() && v != "null" && v != "~";
}

// The value of a key line, or nothing when the line is not one.
std::optional<std::string_view> key_line_value(std::string_view line) {
  std::string_view t = base::trim(line);
  // The trimmed line has to begin with the name, so a line starting with "#" or "export" is not a
  // key line. A longer name such as DEEPSEEK_API_KEY_2 passes this test but fails the one for "=".
  if (!t.starts_with(kKeyName)) return std::nullopt;
  t.remove_prefix(kKeyName.size());
  t = base::trim(t);  // white space between the name and "="
  if (!t.starts_with('=')) return std::nullopt;
  // The value is what follows the "=" in the line itself.
  std::size_t eq = line.find('=');
  // The name holds no "=", so the first one in the line is the separator found above. The value
  // still has its white space and quotes; callers remove them.
  return line.substr(eq + 1);
}

// A file as UTF-8 text; nothing when it cannot be read, is larger than its bound or is not UTF-8.
std::string readable_text(const std::string& path) {
  auto text = base::read_small_file(path, kMaxDshFile);
  // Failure gives an empty text, in which the callers find no key, so the search moves on to the
  // next source.
  if (!text || !base::is_valid_utf8(*text)) return {};
  return *text;
}

} // namespace

// Scans line by line for an indented key entry under "refs:" and does not parse YAML in general.
// With "refs:" followed by "  DEEPSEEK_API_KEY: 'abc'" the result is abc; the same entry under
// another heading is passed over.
std::optional<std::string> key_in_credentials(std::string_view text) {
  bool in_refs = false;
  while (auto next = base::take_line(text)) {
    std::string_view line = *next;
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) {
      // Each empty or unindented line decides anew whether the lines after it belong to the
      // section.
      in_refs = base::trim_end(line) == "refs:";
      continue;
    }
    std::string_view t = base::trim(line);
    // Splitting at the first colon keeps any further colons in the value.
    std::size_t colon = t.find(':');
    if (colon == std::string_view::npos || !in_refs) continue;
    std::string_view name = strip_quotes(base::trim(t.substr(0, colon)));
    std::string_view value = strip_quotes(base::trim(t.substr(colon + 1)));
    if (name == kKeyName && usable(value)) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> key_in_env(std::string_view text) {
  while (auto line = base::take_line(text)) {
    auto value = key_line_value(*line);
    // A key line with an empty or null value does not end the search; a later usable one still
    // counts.
    if (value && usable(*value)) return std::string(strip_quotes(base::trim(*value)));
  }
  return std::nullopt;
}

// Removes white space and control characters everywhere, not just at the ends, so a key that was
// broken over two lines when copied is joined again: "sk-ab", a line break and "cd" become
// "sk-abcd".
std::string clean_key(std::string_view key) {
  std::u32string kept;
  for (char32_t c : base::decode_utf8(key)) {
    if (!base::is_white_space(c) && !base::is_control(c)) kept.push_back(c);
  }
  return base::encode_utf8(kept);
}

// Reads the script's line as status and balance flag: "200 true" is Ok, "200 false" or a 402 is
// NoBalance. "error -", an unreadable body ("200 -") and empty output all end as Unchecked, so a
// network problem is not taken for a bad key.
KeyCheck key_check_from_output(std::string_view output) {
  auto words = base::split_white_space(output);
  std::string_view first = words.size() > 0 ? words[0] : "";
  std::string_view second = words.size() > 1 ? words[1] : "";
  if (first == "401" || first == "403") return KeyCheck::Invalid;
  if (first == "200" && second == "true") return KeyCheck::Ok;
  if ((first == "200" && second == "false") || first == "402") return KeyCheck::NoBalance;
  return KeyCheck::Unchecked;
}

KeyCheck checked_deepseek_key(const std::string& node, const std::string& key, const ToolContext& ctx) {
  const std::uint64_t hash = key_hash(key);
  {
    std::lock_guard lock(g_checks_mutex);
    if (auto it = g_key_checks.find(hash); it != g_key_checks.end()) return it->second;
  }
  base::ChildSpec cmd = agent_command(node, false, ctx);
  cmd.argv.insert(cmd.argv.end(), {"-e", kCheckScript});
  // The key travels in the environment because command-line arguments show up in process listings.
  set_env(cmd, "LUNSO_DSH_KEY", key);
  auto answer = ctx.run_status(std::move(cmd));
  if (!answer) return KeyCheck::Unchecked;
  KeyCheck outcome = key_check_from_output(answer->second);
  // Only these two outcomes are remembered. After NoBalance or Unchecked the next call asks again,
  // so a topped-up balance or a restored connection is noticed.
  if (outcome == KeyCheck::Ok || outcome == KeyCheck::Invalid) {
    std::lock_guard lock(g_checks_mutex);
    g_key_checks[hash] = outcome;
  }
  return outcome;
}

// Rebuilds the text with at most one key line and the other lines in their order. Replacing with
// key y turns "A=1", "DEEPSEEK_API_KEY=x", "B=2" into "A=1", "DEEPSEEK_API_KEY=y", "B=2"; without
// a key the middle line is just dropped.
std::string env_text_with_key(std::string_view old, const std::optional<std::string>& key) {
  // One CRLF anywhere selects CRLF for every line written, and the last line gets an ending as
  // well.
  const std::string_view separator = old.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out;
  // The new key line stands where the first key line stood, or last.
  bool placed = !key;
  auto place = [&] {
    if (!placed) out.append(kKeyName).append("=").append(*key).append(separator);
    placed = true;
  };
  while (auto line = base::take_line(old)) {
    // Further key lines are dropped too, since place() adds a line only the first time.
    if (key_line_value(*line)) {
      place();
      continue;
    }
    out.append(*line).append(separator);
  }
  place();
  return out;
}

// Passing no key removes the key lines. The old text is read in full before anything is written,
// so a failed read leaves the file as it was.
std::expected<void, std::string> write_dsh_env_key(const std::optional<std::string>& key, const ToolContext& ctx) {
  auto home = dsh_home(ctx);
  if (!home) return std::unexpected(std::string("no home folder"));
  const std::string env_path = base::join_path(*home, ".env");
  std::string old;
  // A file past the bound is not rewritten: what it holds would be lost.
  if (auto text = base::read_small_file(env_path, kMaxDshFile)) {
    if (!base::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    old = std::move(*text);
  } else if (text.error() != ENOENT) {
    return std::unexpected(base::os_error_text(text.error()));
  }
  if (!base::is_dir(*home)) {
    if (auto made = base::make_dirs(*home); !made) return std::unexpected(base::os_error_text(made.error()));
    // Reached only for a folder created here; the mode of an existing folder is left alone.
    if (::chmod(home->c_str(), 0700) != 0) return std::unexpected(base::last_os_error_text());
  }
  auto written = atomic::write_with(env_path, env_text_with_key(old, key), atomic::Access::Private);
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

// The first source with a usable key wins: ".credentials.yaml", then the environment variable,
// then ".env". A key stored by set_deepseek_key is therefore hidden while one of the first two
// holds another.
std::optional<std::string> dsh_key(const ToolContext& ctx) {
  auto home = dsh_home(ctx);
  if (home) {
    if (auto key = key_in_credentials(readable_text(base::join_path(*home, ".credentials.yaml")))) return key;
  }
  if (auto value = ctx.env(kKeyName); value && base::is_valid_utf8(*value) && usable(*value)) {
    return std::string(base::trim(*value));
  }
  if (home) {
    if (auto key = key_in_env(readable_text(base::join_path(*home, ".env")))) return key;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> set_deepseek_key(std::string_view pasted, const ToolContext& ctx) {
  const std::string key = clean_key(pasted);
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  };
  // The allowed set has no white space, quotes or "=", so the key can be written to ".env" as a
  // bare value and read back unchanged.
  if (key.empty() || key.size() > 512 || !std::all_of(key.begin(), key.end(), allowed)) {
    return std::unexpected(std::string("key-invalid"));
  }
  KeyCheck outcome = KeyCheck::Unchecked;
  // Without Node the outcome stays Unchecked and the key is stored all the same.
  if (auto node = find_node(true, ctx)) outcome = checked_deepseek_key(*node, key, ctx);
  // Must come before the write, so that a refused key does not replace the stored one.
  if (outcome == KeyCheck::Invalid) return std::unexpected(std::string("key-invalid"));
  if (auto written = write_dsh_env_key(key, ctx); !written) return std::unexpected(std::move(written.error()));
  switch (outcome) {
    case KeyCheck::Ok: return std::string("ok");
    case KeyCheck::NoBalance: return std::string("noBalance");
    default: return std::string("unchecked");
  }
}

// An error means the key was unusable or no server could be started; false means the server did
// not accept the key or did not answer.
std::expected<bool, std::string> set_opencode_key(std::string_view pasted, const ToolContext& ctx) {
  const std::string key = clean_key(pasted);
  // No character set is enforced here, since the key is sent inside JSON, where it is escaped.
  if (key.empty() || key.size() > 512) return std::unexpected(std::string("bad key"));
  auto server = opencode_serve(std::nullopt, false, ctx);
  if (!server) return std::unexpected(std::move(server.error()));
  const auto port = server->port();
  const std::string& password = server->password();
  if (server->api() == OpenCodeApi::Prefixed) {
    // The tries end within their 10 seconds and one request's time, also when each answer is
    // slow to come.
    constexpr int kTries = 50;
    constexpr auto kPause = 200ms;
    // 50 tries with 200 ms pauses make the 10 seconds, and one request's limit is added on top.
    const auto give_up = std::chrono::steady_clock::now() + kTries * kPause + ctx.opencode.request;
    for (int attempt = 0; attempt < kTries && std::chrono::steady_clock::now() < give_up; ++attempt) {
      auto reply = opencode_request(port, password, "GET", "/api/integration/opencode", "", ctx.opencode, give_up);
      // Only ends the waiting early. If no try succeeds, the key is still posted below and that
      // reply decides.
      if (reply && reply->status == 200) break;
      std::this_thread::sleep_for(kPause);
    }
    auto reply = opencode_request(port, password, "POST", "/api/integration/opencode/connect/key",
                                  base::dump_json(base::Json{{"key", key}}), ctx.opencode);
    return reply && (reply->status == 200 || reply->status == 204);
  }
  auto reply = opencode_request(port, password, "PUT", "/auth/opencode",
                                base::dump_json(base::Json{{"key", key}, {"type", "api"}}), ctx.opencode);
  // On this route the status alone is not enough: the body has to say true as well.
  return reply && reply->status == 200 && base::trim(reply->body) == "true";
}

} // namespace lunso::agent
