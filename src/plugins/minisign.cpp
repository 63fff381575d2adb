#include "plugins/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace lunso::plugins::minisign {

namespace {

constexpr std::size_t kSigSize = crypto_sign_BYTES;  // 64

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines without their line feed and without a carriage return before it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

} // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not start"));
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("not base64"));
  }
  out.resize(len);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return std::unexpected(std::string("the public key is not a minisign public key"));
  }
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("the public key is not a minisign public key"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<void, std::string> verify(std::string_view message, std::string_view signature_file, const PublicKey& key) {
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected(std::string("the signature is not a minisign signature"));
  }
  auto sig = decode_base64(lines[1]);
  if (!sig || sig->size() != 2 + 8 + kSigSize) return std::unexpected(std::string("the signature is not a minisign signature"));
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return std::unexpected("unsupported signature algorithm " + alg);
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  unsigned char hash[crypto_generichash_BYTES_MAX];
  const unsigned char* signed_bytes = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t signed_size = message.size();
  if (alg == "ED") {
    crypto_generichash(hash, sizeof hash, signed_bytes, signed_size, nullptr, 0);
    signed_bytes = hash;
    signed_size = sizeof hash;
  }
  if (crypto_sign_verify_detached(signature, signed_bytes, signed_size, key.key.data()) != 0) {
    return std::unexpected(std::string("signature verification failed"));
  }

  auto global = decode_base64(lines[3]);
  if (!global || global->size() != kSigSize) return std::unexpected(std::string("the signature is not a minisign signature"));
  const std::string_view comment = lines[2].substr(std::strlen("trusted comment: "));
  std::string covered(reinterpret_cast<const char*>(signature), kSigSize);
  covered.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment's signature verification failed"));
  }
  return {};
}

} // namespace lunso::plugins::minisign
