/*
 * Asks an HTTPS endpoint for a newer release and fetches its signed package. Settings are read
 * from the configuration, can be changed through the builder, and reach the HTTP updater only once
 * the builder has accepted the endpoints. `check` gathers the manifest in memory and has
 * `read_manifest` judge it; the resulting release is what `download` takes, writing the package to
 * an unnamed file and verifying it before handing over the descriptor. Both go through `get`,
 * which loads libcurl on first use and bounds time, size and redirects.
 */
#include "plugins/updater.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <type_traits>

#include "base/fd.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/text.h"

namespace lunso::plugins::updater {

using base::Json;

namespace {

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifest = 1024 * 1024;
constexpr long kMaxRedirects = 10;

// libcurl is opened at the first request, not linked: loading it with the TLS, LDAP and SSH
// libraries it pulls in cost every start some 15 ms and 4 MB, for a check that runs seconds
// later or never. The package depends on it by name.
struct Curl {
  // The types are taken from libcurl's own declarations, so calls are checked against its header
  // although the symbols are found at run time.
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
};

// The static is initialised once, even when threads arrive together, and a failure is kept too: a
// library that could not be loaded is not tried again in this process.
const std::expected<Curl, std::string>& curl_library() {
  static const std::expected<Curl, std::string> loaded = []() -> std::expected<Curl, std::string> {
    // RTLD_NOW makes unresolved symbols fail here, where the error can be reported, rather than at
    // some later call; RTLD_LOCAL keeps libcurl's symbols out of the lookups of other libraries.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::unexpected("the HTTP client library could not be loaded: " + std::string(::dlerror()));
    bool found = true;
    // Casts each symbol to the type of the pointer that receives it. A missing one clears `found`
    // for good, so one test after the last lookup covers them all.
    auto take = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      found = found && fn != nullptr;
    };
    Curl c;
    decltype(&curl_global_init) global_init = nullptr;
    take(global_init, "curl_global_init");
    take(c.easy_init, "curl_easy_init");
    take(c.easy_cleanup, "curl_easy_cleanup");
    take(c.easy_setopt, "curl_easy_setopt");
    take(c.easy_perform, "curl_easy_perform");
    take(c.easy_strerror, "curl_easy_strerror");
    take(c.easy_getinfo, "curl_easy_getinfo");
    if (!found) return std::unexpected(std::string("the HTTP client library is incomplete"));
    // Once, before any handle, as libcurl asks; the library stays loaded for the process.
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return std::unexpected(std::string("the HTTP client could not start"));
    }
    return c;
  }();
  return loaded;
}

// Where the bytes of an answer go; false stops the transfer, and the caller says why.
using Sink = std::function<bool(std::string_view bytes)>;

// State of one transfer, shared with `on_data` through a plain pointer. It refers to the sink
// without owning it, so both must outlive the perform call.
struct Transfer {
  const Sink& sink;
  std::uint64_t limit;
  std::uint64_t received = 0;
  bool too_large = false;
};

// libcurl's write callback: returning a count other than the one delivered makes libcurl abort the
// transfer.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // `received` never passes `limit`, so the subtraction cannot wrap, whereas adding `n` first
  // might. With a limit of 1000 and 900 received, a block of 100 is taken and one of 101 is
  // refused whole.
  if (n > t->limit - t->received) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  return t->sink(std::string_view(data, n)) ? n : 0;
}

// One GET over HTTPS only, redirects included, within `timeout`; the body goes to `sink`, at
// most `limit` bytes of it. Answers the HTTP status.
std::expected<long, std::string> get(const std::string& url, const Settings& settings, std::chrono::seconds timeout,
                                     std::uint64_t limit, const Sink& sink) {
  const auto& lib = curl_library();
  if (!lib) return std::unexpected(lib.error());
  const Curl& api = *lib;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return std::unexpected(std::string("the HTTP client could not start"));
  CURL* c = curl.get();
  char error[CURL_ERROR_SIZE] = {};
  Transfer transfer{sink, limit};
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Bounds the whole transfer, redirects included; libcurl reads zero as no limit.
  api.easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // An answer whose Content-Length is past the limit is refused before its body is read.
  api.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  api.easy_setopt(c, CURLOPT_USERAGENT, "lunso-updater");
  if (settings.ca_file) api.easy_setopt(c, CURLOPT_CAINFO, settings.ca_file->c_str());
  CURLcode rc = api.easy_perform(c);
  // Tested before the general failure because a refusal by `on_data` comes back as a mere write
  // error. The flag covers bytes counted on arrival, the result code a size declared in advance.
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(base::excerpt(url) + ": the answer is larger than " + std::to_string(limit) + " bytes");
  }
  if (rc != CURLE_OK) {
    // libcurl does not always fill the buffer; when it is empty, the general text for the code
    // stands in.
    return std::unexpected(base::excerpt(url) + ": " + (error[0] ? std::string(error) : api.easy_strerror(rc)));
  }
  // An HTTP error such as 404 still counts as a completed transfer here, so callers must test the
  // status themselves. After redirects it is that of the last answer.
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

class HttpUpdater : public update::Updater {
 public:
  explicit HttpUpdater(Settings s) : m_settings(std::move(s)) {}

  std::expected<std::optional<update::Release>, std::string> check() override {
    // `front` relies on the builder having refused an empty list.
    const std::string& endpoint = m_settings.endpoints.front();
    std::string body;
    // The shorter limit wins: the defaults of 30 and 60 seconds give 30, while a request timeout
    // of 600 gives 60.
    const auto timeout = std::min(m_settings.timeout, m_settings.manifest_timeout);
    auto status = get(endpoint, m_settings, timeout, kMaxManifest, [&](std::string_view bytes) {
      body.append(bytes);
      return true;
    });
    if (!status) return std::unexpected(status.error());
    // 204 is the server's way to say there is no release, so it is a success with nothing in it,
    // and no body is parsed.
    if (*status == 204) return std::optional<update::Release>();
    if (*status != 200) return std::unexpected(endpoint + ": HTTP status " + std::to_string(*status));
    return read_manifest(body, m_settings.current);
  }

  std::expected<base::Fd, std::string> download(const update::Release& release) override {
    // All of the signature that does not need the package is checked first: a signature that
    // cannot match fetches nothing.
    auto signature_file = minisign::decode_base64(release.signature);
    if (!signature_file) return std::unexpected(std::string("the release signature is not base64"));
    auto signature = minisign::read_signature(*signature_file, m_settings.key);
    if (!signature) return std::unexpected(signature.error());

    const std::string folder = base::temp_dir();
    auto file = base::unnamed_temp_file(folder);
    if (!file) return std::unexpected(folder + ": " + base::os_error_text(file.error()));
    // Keeps the cause of a failed write, since libcurl would only report that the transfer was
    // aborted. It is therefore tested before `status`.
    int write_error = 0;
    auto status = get(release.url, m_settings, m_settings.timeout, m_settings.max_package, [&](std::string_view bytes) {
      auto written = base::write_fully(file->get(), bytes.data(), bytes.size());
      if (!written) write_error = written.error();
      return written.has_value();
    });
    if (write_error != 0) return std::unexpected(folder + ": " + base::os_error_text(write_error));
    if (!status) return std::unexpected(status.error());
    // The body of an error answer has already been written to the file by now; returning drops the
    // descriptor, and the unnamed file goes with it.
    if (*status != 200) return std::unexpected(base::excerpt(release.url) + ": HTTP status " + std::to_string(*status));
    // The signature covers the complete package, so this waits until the last byte is written.
    // This is the only way to the successful return.
    if (auto ok = minisign::verify_file(file->get(), *signature, m_settings.key); !ok) return std::unexpected(ok.error());
    return std::move(*file);
  }

 private:
  Settings m_settings;
};

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  return base::get_string(object, key);
}

} // namespace

// Starts from the defaults in Settings and fails on the key alone. Endpoints that are not strings
// are skipped, and a missing list stays empty, which is left for `build` to refuse.
std::expected<Settings, std::string> settings_from(const Json& config, const config::SemVer& current) {
  Settings s;
  s.current = current;
  auto pubkey = string_member(config, "pubkey");
  if (!pubkey) return std::unexpected(std::string("updater: no public key"));
  auto file = minisign::decode_base64(*pubkey);
  if (!file) return std::unexpected(std::string("updater: the public key is not base64"));
  auto key = minisign::parse_public_key(*file);
  if (!key) return std::unexpected("updater: " + key.error());
  s.key = *key;
  if (const Json* list = base::find_member(config, "endpoints"); list && list->is_array()) {
    for (const auto& e : *list) {
      if (auto text = base::as_string(e)) s.endpoints.push_back(*text);
    }
  }
  return s;
}

// The version is judged before the package entry, so a manifest with nothing newer is a plain "no
// release" even when it lacks an address or signature.
std::expected<std::optional<update::Release>, std::string> read_manifest(std::string_view body,
                                                                         const config::SemVer& current) {
  auto parsed = base::parse_strict(body);
  if (!parsed) return std::unexpected("the release manifest is not JSON: " + parsed.error());
  const Json& m = *parsed;
  if (!m.is_object()) return std::unexpected(std::string("the release manifest is not an object"));
  auto version = string_member(m, "version");
  if (!version) return std::unexpected(std::string("the release manifest has no version"));
  auto offered = config::parse_semver(*version);
  if (!offered) {
    return std::unexpected("the release manifest's version is not a semantic version: " + base::excerpt(*version));
  }
  // With 1.4.0 running, an offered 1.4.0 or 1.3.9 ends here and 1.5.0 goes on. Equal must count as
  // not newer, or the same release would be offered again after installing.
  if (config::compare_precedence(*offered, current) <= 0) return std::optional<update::Release>();

  update::Release release;
  release.version = *version;
  release.notes = string_member(m, "notes").value_or("");
  release.pub_date = string_member(m, "pub_date").value_or("");
  // Once "platforms" is present, the address and signature come from this platform's entry alone;
  // top-level ones are not a fallback.
  const Json* entry = &m;
  if (const Json* platforms = base::find_member(m, "platforms")) {
    entry = base::find_member(*platforms, kPlatform);
    if (!entry) return std::unexpected("the release manifest has no package for " + std::string(kPlatform));
  }
  auto url = string_member(*entry, "url");
  auto signature = string_member(*entry, "signature");
  if (!url) return std::unexpected(std::string("the release manifest has no package address"));
  if (!signature || signature->empty()) return std::unexpected(std::string("the release is not signed"));
  release.url = *url;
  release.signature = *signature;
  return std::optional<update::Release>(std::move(release));
}

Builder& Builder::timeout(std::chrono::seconds t) {
  m_settings.timeout = t;
  return *this;
}

Builder& Builder::manifest_timeout(std::chrono::seconds t) {
  m_settings.manifest_timeout = t;
  return *this;
}

// Replaces the configured list rather than adding to it; the addresses are not examined until
// `build`.
Builder& Builder::endpoints(std::vector<std::string> list) {
  m_settings.endpoints = std::move(list);
  return *this;
}

Builder& Builder::ca_file(std::optional<std::string> file) {
  m_settings.ca_file = std::move(file);
  return *this;
}

Builder& Builder::max_package(std::uint64_t bytes) {
  m_settings.max_package = bytes;
  return *this;
}

// The updater gets a copy of the settings, so later changes to the builder do not reach it.
std::expected<std::unique_ptr<update::Updater>, std::string> Builder::build() const {
  if (m_settings.endpoints.empty()) return std::unexpected(std::string("updater: no endpoint"));
  for (const auto& e : m_settings.endpoints) {
    // Only the package is signed: the manifest must come over a checked connection.
    if (!e.starts_with("https://")) return std::unexpected("updater: not an https address: " + e);
  }
  return std::make_unique<HttpUpdater>(m_settings);
}

// The start only tests that the settings can be read and drops the result. The lambda holds its
// own copies of both arguments because it runs after this function has returned.
shell::Plugin plugin(const Json& config, const config::SemVer& current) {
  shell::Plugin p;
  p.name = "updater";
  p.init = [config, current](shell::App&) -> std::expected<void, std::string> {
    if (auto s = settings_from(config, current); !s) return std::unexpected(s.error());
    return {};
  };
  return p;
}

} // namespace lunso::plugins::updater
