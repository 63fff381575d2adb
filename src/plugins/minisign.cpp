/*
 * Checks minisign signatures with libsodium in two stages. read_signature turns the signature text
 * into a Signature once its key id matches and its trusted comment verifies; verify_file or
 * verify_message then tests that Signature against the signed content. Both content paths end in
 * verify_signed, which gets the raw bytes for a legacy signature and their 64-byte hash for a
 * prehashed one. libsodium is started in read_signature, so that call comes before verify_file.
 * Failures travel back as error text, not as exceptions.
 */
#include "plugins/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/os_error.h"

namespace lunso::plugins::minisign {

namespace {

constexpr std::size_t kSigSize = crypto_sign_BYTES;  // 64

bool sodium_ready() {
  // The static local runs sodium_init once, even when several threads arrive together. It gives 0
  // on the first start and 1 when already started, so a negative value alone means failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines without their line feed and without a carriage return before it.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line feed adds no empty line:
  // "a\nb\n" gives "a" and "b", because the loop ends when nothing is left.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // A last line without a line feed must stop here: npos + 1 wraps to 0, so remove_prefix would
    // drop nothing and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

} // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  auto bytes = base::base64_decode<std::string>(text, base::Base64::Strict);
  if (!bytes) return std::unexpected(std::string("not base64"));
  return std::move(*bytes);
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return std::unexpected(std::string("the public key is not a minisign public key"));
  }
  auto raw = decode_base64(lines[1]);
  // The key line decodes to 42 bytes: algorithm at 0, key id at 2, key at 10. The size is tested
  // before the copies below read at those fixed offsets.
  if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("the public key is not a minisign public key"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<Signature, std::string> read_signature(std::string_view signature_file, const PublicKey& key) {
  // Every check of a signature starts here: the library is started before its first use.
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not start"));
  const std::string not_minisign = "the signature is not a minisign signature";
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected(not_minisign);
  }
  auto sig = decode_base64(lines[1]);
  // The same layout as the key line with a 64-byte signature at offset 10, so 74 bytes in all.
  if (!sig || sig->size() != 2 + 8 + kSigSize) return std::unexpected(not_minisign);
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return std::unexpected("unsupported signature algorithm " + alg);
  // A different id gets its own message here. An equal id is just a label and proves nothing; the
  // signature checks do that.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  Signature out;
  out.prehashed = alg == "ED";
  std::memcpy(out.bytes.data(), sig->data() + 10, kSigSize);

  auto global = decode_base64(lines[3]);
  if (!global || global->size() != kSigSize) return std::unexpected(not_minisign);
  const std::string_view comment = lines[2].substr(std::strlen("trusted comment: "));
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix or line ending. This ties the comment to this signature, so one taken from another
  // signature file fails.
  std::string covered(reinterpret_cast<const char*>(out.bytes.data()), kSigSize);
  covered.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment's signature verification failed"));
  }
  return out;
}

namespace {

std::expected<void, std::string> verify_signed(const unsigned char* bytes, std::size_t size, const Signature& signature,
                                               const PublicKey& key) {
  if (crypto_sign_verify_detached(signature.bytes.data(), bytes, size, key.key.data()) != 0) {
    return std::unexpected(std::string("signature verification failed"));
  }
  return {};
}

// Whether the signature covers `message`.
std::expected<void, std::string> verify_message(std::string_view message, const Signature& signature,
                                                const PublicKey& key) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (!signature.prehashed) return verify_signed(bytes, message.size(), signature, key);
  // The longest BLAKE2b output, 64 bytes and without a key, is what an "ED" signature signs.
  // verify_file must use the same length, or the two would disagree on the same content.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, bytes, message.size(), nullptr, 0);
  return verify_signed(hash, sizeof hash, signature, key);
}

} // namespace

std::expected<void, std::string> verify_file(int fd, const Signature& signature, const PublicKey& key) {
  if (!signature.prehashed) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected("the package cannot be read: " + base::last_os_error_text());
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is checked as an empty message instead.
    if (size == 0) return verify_message({}, signature, key);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return std::unexpected("the package cannot be read: " + base::last_os_error_text());
    // The result owns its error text and holds no view of the mapping, so it can be returned after
    // the unmapping.
    auto checked = verify_message(std::string_view(static_cast<const char*>(mapped), size), signature, key);
    ::munmap(mapped, size);
    return checked;
  }
  // Hashing piece by piece gives the same value as the single call in verify_message, without
  // holding the file in memory.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  auto read = base::read_pieces(fd, [&](std::string_view piece) -> std::expected<void, int> {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    return {};
  });
  // This comes before the hash is finished: after a failed read the state covers just part of the
  // file, and the caller should learn of the read error, not of a bad signature.
  if (!read) return std::unexpected("the package cannot be read: " + base::os_error_text(read.error()));
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  return verify_signed(hash, sizeof hash, signature, key);
}

std::expected<void, std::string> verify(std::string_view message, std::string_view signature_file, const PublicKey& key) {
  auto signature = read_signature(signature_file, key);
  if (!signature) return std::unexpected(signature.error());
  return verify_message(message, *signature, key);
}

} // namespace lunso::plugins::minisign
