#pragma once
// Minisign public keys and signatures, checked with libsodium: Ed25519 over the file
// ("Ed", legacy) or over its BLAKE2b-512 hash ("ED"), and the global signature over the
// signature and its trusted comment.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lunso::plugins::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The text of a public key file: an "untrusted comment:" line, then the key line.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);

// A signature file, read and checked as far as it can be without the signed file.
struct Signature {
  bool prehashed = true;  // "ED": over the file's BLAKE2b-512 hash; "Ed" (legacy): over the file
  std::array<std::uint8_t, 64> bytes{};
};

// Reads the text of a signature file (four lines: untrusted comment, signature, "trusted
// comment: ...", global signature) and checks its form, its algorithm, that it was made with
// `key` (key id) and the global signature over its trusted comment.
std::expected<Signature, std::string> read_signature(std::string_view signature_file, const PublicKey& key);

// Whether the signature covers the content of the open regular file, read from its start
// without moving its offset: in pieces for a prehashed signature, mapped whole for a legacy one.
std::expected<void, std::string> verify_file(int fd, const Signature& signature, const PublicKey& key);

// read_signature, then whether the signature covers `message`.
std::expected<void, std::string> verify(std::string_view message, std::string_view signature_file, const PublicKey& key);

// Standard base64 with padding, strictly; nothing for anything else.
std::expected<std::string, std::string> decode_base64(std::string_view text);

} // namespace lunso::plugins::minisign
