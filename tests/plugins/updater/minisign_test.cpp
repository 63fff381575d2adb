// Minisign verification against signatures made by minisign itself and by a test key, and
// against tampered ones.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plugins/minisign.h"
#include "plugins/updater/signing.h"

namespace lunso::plugins::minisign {
namespace {

// Binary mode keeps the bytes as they are on disk, since a signature covers each of them. A file
// that cannot be opened gives an empty string and no error here.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(LUNSO_FIXTURES) + "/minisign/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts lines from 0, so in a signature file 1 is the signature and 2 the trusted comment. Each
// line ends in "\n" afterwards, and an index past the last line changes nothing.
std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::istringstream in(text);
  std::string out, l;
  for (int i = 0; std::getline(in, l); ++i) out += (i == index ? line : l) + "\n";
  return out;
}

TEST(Minisign, SignaturesOfMinisignItself) {
  auto key = parse_public_key(fixture("key.pub"));
  ASSERT_TRUE(key) << key.error();
  auto other = parse_public_key(fixture("other.pub"));
  ASSERT_TRUE(other);
  const std::string package = fixture("package.bin");
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    // Points into `key` or `other` above, which outlive the table.
    const PublicKey* key;
    bool ok;
  } cases[] = {
      {"hashed", package, fixture("package.bin.minisig"), &*key, true},
      {"legacy", package, fixture("package.bin.legacy.minisig"), &*key, true},
      {"one byte changed", "a packagf\n", fixture("package.bin.minisig"), &*key, false},
      {"legacy, one byte more", package + "x", fixture("package.bin.legacy.minisig"), &*key, false},
      {"foreign key", package, fixture("package.bin.minisig"), &*other, false},
      {"trusted comment edited", package,
       replace_line(fixture("package.bin.minisig"), 2, "trusted comment: file:other.bin"), &*key, false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.message, c.signature, *c.key).has_value(), c.ok) << c.name;
}

TEST(Minisign, SignaturesOfATestKeyAndDamagedFiles) {
  testing::TestKey signer;
  // Both signers keep the default id, so comparing ids cannot tell them apart; the signature check
  // has to.
  testing::TestKey same_id;  // another key that claims the same key id
  auto key = parse_public_key(signer.pub_file());
  ASSERT_TRUE(key);
  const std::string file = "deb bytes";
  const std::string good = signer.sign(file);
  std::string crlf;
  // The global signature covers the comment without a "\r", so this form passes only if the reader
  // drops the "\r" before checking.
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // In the truncated row 131 of 262 bytes remain. The cut leaves 88 base64 digits of the signature
  // line, which still decode, but to 66 bytes where 74 are needed, and the last two lines are
  // missing.
  struct Case {
    const char* name;
    std::string signature;
    bool ok;
  } cases[] = {
      {"hashed", good, true},
      {"legacy", signer.sign(file, true), true},
      {"CR LF line ends", crlf, true},
      {"same key id, other key", same_id.sign(file), false},
      {"signature line not base64", replace_line(good, 1, "!!!!"), false},
      {"truncated", good.substr(0, good.size() / 2), false},
      {"empty", "", false},
      {"unknown algorithm",
       replace_line(good, 1, testing::b64("Ex" + signer.id + signer.detached(file))), false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(file, c.signature, *key).has_value(), c.ok) << c.name;
}

TEST(Minisign, PublicKeysThatAreNot) {
  // The last text is well-formed base64, but its 16 characters hold 10 bytes: enough for algorithm
  // and key id, with nothing left for the key.
  for (const char* text : {"", "untrusted comment: x\n", "RWQ=\n", "untrusted comment: x\nnot base64\n",
                           "untrusted comment: x\nRWRFsF/r8z90Kg==\n"}) {
    EXPECT_FALSE(parse_public_key(text)) << text;
  }
  // A byte outside ASCII is no base64 digit, wherever it stands in a key of the right length.
  const std::string line = fixture("key.pub").substr(fixture("key.pub").find('\n') + 1, 56);
  // The intact line has to decode first, or the refusals below would prove nothing. Its 56 digits
  // hold 42 bytes: 2 of algorithm, 8 of key id and 32 of key.
  ASSERT_TRUE(decode_base64(line));
  // One place near the start, one in the middle and one in the last group of four digits.
  for (const std::size_t at : {std::size_t{2}, std::size_t{30}, std::size_t{53}}) {
    // Each text is a single byte, so the line keeps its 56 characters. Where char is signed these
    // values are negative, which matters to code that uses a character as an index.
    for (const char* byte : {"\x80", "\xC3", "\xFF"}) {
      const std::string damaged = line.substr(0, at) + byte + line.substr(at + 1);
      EXPECT_FALSE(decode_base64(damaged)) << at << " " << byte;
      EXPECT_FALSE(parse_public_key(replace_line(fixture("key.pub"), 1, damaged))) << at << " " << byte;
    }
  }
}

} // namespace
} // namespace lunso::plugins::minisign
