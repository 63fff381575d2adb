/*
 * Makes an Ed25519 key pair with libsodium and writes it, and signatures by it, in minisign's text
 * layout, so that a test can sign whatever bytes it likes. A signature file takes two raw
 * signatures: one over the content or its hash, and one over that signature and the trusted
 * comment. The key id is plain data beside the pair, so a test may give two keys the same id or
 * different ones.
 */
#pragma once
// A minisign key made at test time, writing public key and signature files as minisign does.
#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace lunso::testing {

inline std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the closing NUL, which is no part of the text: 3 bytes need a buffer
  // of 5 and give 4 characters.
  out.resize(out.size() - 1);
  return out;
}

struct TestKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // Eight bytes, and a test may replace them. A literal assigned here must hold no zero byte, as
  // the string would end there.
  std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";

  TestKey() {
    // A negative result alone means failure; a repeated call returns 1, which is normal when a
    // test makes several keys.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
  }

  std::string pub_file() const {
    // The number in the comment is fixed text and does not follow a changed `id`; the id that
    // counts is in the encoded line.
    return "untrusted comment: minisign public key 0807060504030201\n" +
           b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk.data()), pk.size())) + "\n";
  }

  std::string detached(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  // "ED" signs the BLAKE2b-512 hash of the file, legacy "Ed" the file itself.
  std::string sign(std::string_view file, bool legacy = false, std::string comment = "timestamp:1") const {
    std::string message(file);
    if (!legacy) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr, 0);
      message.assign(reinterpret_cast<const char*>(hash), sizeof hash);
    }
    std::string sig = detached(message);
    // Covers the 64 raw signature bytes followed by the comment, without the "trusted comment: "
    // label.
    std::string global = detached(sig + comment);
    return "untrusted comment: signature from test key\n" + b64((legacy ? "Ed" : "ED") + id + sig) +
           "\ntrusted comment: " + comment + "\n" + b64(global) + "\n";
  }
};

} // namespace lunso::testing
