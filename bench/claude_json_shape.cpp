/*
 * Builds a large JSON settings text from a size, a workspace key and a seed. A single Writer
 * appends to one growing string, and the length of that string decides where the workspace's entry
 * goes and when the project entries end. All the random choices draw on one generator, so adding,
 * dropping or moving a draw changes everything written after it. Pieces are pasted between quotes
 * as they are, with no escaping step.
 */
#include "claude_json_shape.h"

#include <iterator>
#include <string_view>

namespace lunso::bench {
namespace {

class Random {
 public:
  // A zero state would stay zero through every shift and xor, so a zero seed is swapped for a
  // fixed non-zero one.
  explicit Random(std::uint64_t seed) : m_state(seed ? seed : 0x9E3779B97F4A7C15ULL) {}
  // Each of the three steps can be undone, so a non-zero state never turns into zero.
  std::uint64_t next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 7;
    m_state ^= m_state << 17;
    return m_state;
  }
  // From `low` to `high`, both included.
  std::size_t between(std::size_t low, std::size_t high) { return low + next() % (high - low + 1); }
  // True for about one draw in `n`; `n` must not be zero.
  bool one_in(std::size_t n) { return next() % n == 0; }

 private:
  std::uint64_t m_state;
};

// Words of prompts, as they stand between the quotes of the file: plain, outside ASCII as it
// is, and escaped.
constexpr std::string_view kWords[] = {
    "fix", "the", "failing", "test", "in", "src/agent/launch.cpp", "please", "refactor", "and",
    "explain", "why", "this", "function", "returns", "null", "when", "called", "twice", "add", "a", "benchmark",
    "for", "parser", "rename", "variable", "to", "something", "clearer", "TODO:", "look", "at", "error", "log",
    "café", "naïve", "Straße", "überprüfe", "日本語の", "テスト", "проверь", "функцию", "ошибка", "😀", "🚀", "—",
    "\\u00e9t\\u00e9", "\\ud83d\\ude00", "\\\"quoted\\\"", "C:\\\\Users\\\\dev", "line\\nbreak", "tab\\there",
    "\\u2014", "a\\/b",
};

// A line of code in a pasted block, escaped.
constexpr std::string_view kCodeLines[] = {
    "  if (value == nullptr) {\\n", "    return std::nullopt;\\n", "  }\\n",
    "  const auto text = \\\"r\\u00e9sum\\u00e9\\\";\\n", "\\tprintf(\\\"%s\\\\n\\\", name);\\n",
    "  // déjà vu: 見てください\\n", "  for (int i = 0; i < n; ++i) sum += v[i];\\n", "}\\n",
    "  throw std::runtime_error(\\\"bad \\\\\\\"path\\\\\\\"\\\");\\n",
};

constexpr char kHex[] = "0123456789abcdef";

class Writer {
 public:
  // The spare 64 KiB is room for the last project's overshoot and the closing lines; a longer end
  // only makes the string grow.
  explicit Writer(const ClaudeJsonShape& shape) : m_shape(shape), m_random(shape.seed) { m_out.reserve(shape.bytes + 65536); }

  // Call it once: the buffer is moved out at the end.
  std::string text() {
    line(0, "{");
    line(1, "\"startCount\": " + std::to_string(m_random.between(10, 5000)) + ",");
    line(1, "\"installKind\": \"global\",");
    line(1, "\"autoUpdate\": true,");
    line(1, "\"tipsShown\": {");
    for (int i = 0; i < 12; ++i) {
      line(2, "\"tip-" + std::to_string(i) + "\": " + std::to_string(m_random.between(0, 300)) + (i < 11 ? "," : ""));
    }
    line(1, "},");
    line(1, "\"userId\": \"" + hex(64) + "\",");
    line(1, "\"firstStart\": \"2025-01-12T09:14:33.120Z\",");
    line(1, "\"projects\": {");
    // The workspace's own entry stands among the others, a tenth of the way in.
    bool workspace_done = m_shape.workspace.empty();
    // `n` also counts the workspace's pass, so its number is missing from the keys: if that is
    // pass 7, project-6 is followed by project-8.
    for (std::size_t n = 0;; ++n) {
      if (!workspace_done && m_out.size() > m_shape.bytes / 10) {
        // The path becomes the key unescaped, so quotes and backslashes in it must already be
        // escaped.
        project("\"" + m_shape.workspace + "\"", true);
        workspace_done = true;
      } else {
        project("\"/home/user/src/project-" + std::to_string(n) + "\"", false);
      }
      // Tested before the comma, so the last entry has none. With a small target, one project can
      // jump from under a tenth to past the whole; the loop then runs on until the workspace is
      // in.
      if (m_out.size() >= m_shape.bytes && workspace_done) break;
      m_out += ",\n";
    }
    m_out += "\n";
    line(1, "},");
    line(1, "\"mcpServers\": {");
    line(2, "\"lunso-notes\": {");
    line(3, "\"type\": \"stdio\",");
    line(3, "\"command\": \"npx\",");
    line(3, "\"args\": [\"-y\", \"lunso-notes-mcp\"]");
    line(2, "},");
    line(2, "\"files\": {");
    line(3, "\"command\": \"/usr/local/bin/files-mcp\",");
    line(3, "\"args\": [],");
    line(3, "\"env\": {\"ROOT\": \"/home/user\"}");
    line(2, "}");
    line(1, "},");
    line(1, "\"hasCompletedSetup\": true");
    line(0, "}");
    // A member is not moved implicitly on return; without the move the whole text would be copied.
    return std::move(m_out);
  }

 private:
  void indent(int depth) { m_out.append(static_cast<std::size_t>(depth) * 2, ' '); }
  void line(int depth, std::string_view text) {
    indent(depth);
    m_out += text;
    m_out += '\n';
  }

  std::string hex(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(kHex[m_random.next() % 16]);
    return out;
  }

  // Adds whole words until `bytes` is reached, so it may run over by part of a word but never cuts
  // an escape or a UTF-8 character.
  std::string prompt(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      if (!out.empty()) out += m_random.one_in(9) ? "\\n" : " ";
      out += kWords[m_random.next() % std::size(kWords)];
    }
    return out;
  }

  // The opening fence counts towards `bytes`, the closing one does not.
  std::string code(std::size_t bytes) {
    std::string out = "```cpp\\n";
    while (out.size() < bytes) out += kCodeLines[m_random.next() % std::size(kCodeLines)];
    return out + "```";
  }

  void history_item(bool last) {
    line(4, "{");
    line(5, "\"text\": \"" + prompt(m_random.between(20, 400)) + "\",");
    if (m_random.one_in(8)) {
      line(5, "\"pasted\": {");
      line(6, "\"1\": {");
      line(7, "\"id\": 1,");
      line(7, "\"type\": \"text\",");
      line(7, "\"content\": \"" + code(m_random.between(300, 3000)) + "\"");
      line(6, "}");
      line(5, "}");
    } else {
      line(5, "\"pasted\": {}");
    }
    line(4, last ? "}" : "},");
  }

  // `key` comes with its quotes. The entry ends without comma or line break, which text() adds
  // once it knows whether another follows.
  void project(const std::string& key, bool workspace) {
    line(2, key + ": {");
    line(3, "\"allowedTools\": [],");
    line(3, "\"history\": [");
    const std::size_t items = m_random.between(2, 24);
    for (std::size_t i = 0; i < items; ++i) history_item(i + 1 == items);
    line(3, "],");
    line(3, "\"contextUris\": [],");
    if (workspace) {
      line(3, "\"mcpServers\": {");
      line(4, "\"lunso-project\": {\"command\": \"lunso-mcp\", \"args\": [\"--project\"]}");
      line(3, "},");
    } else {
      line(3, "\"mcpServers\": {},");
    }
    line(3, "\"enabledServers\": [],");
    line(3, "\"trusted\": " + std::string(m_random.one_in(3) ? "false" : "true") + ",");
    line(3, "\"onboardingSeen\": " + std::to_string(m_random.between(0, 4)) + ",");
    // Starting at 1000 keeps four decimals: 7 and 1234 give 7.1234.
    line(3, "\"lastCost\": " + std::to_string(m_random.between(0, 99)) + "." + std::to_string(m_random.between(1000, 9999)) + ",");
    line(3, "\"lastDurationMs\": " + std::to_string(m_random.between(1000, 9999999)) + ",");
    line(3, "\"lastLinesAdded\": " + std::to_string(m_random.between(0, 900)) + ",");
    // Gives numbers with an exponent: 3 and 7 make 3.5e-7.
    line(3, "\"lastRate\": " + std::to_string(m_random.between(1, 9)) + ".5e-" + std::to_string(m_random.between(1, 9)) + ",");
    line(3, "\"lastSessionId\": \"" + hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12) + "\"");
    indent(2);
    m_out += "}";
  }

  const ClaudeJsonShape& m_shape;
  Random m_random;
  std::string m_out;
};

} // namespace

std::string claude_json_text(const ClaudeJsonShape& shape) { return Writer(shape).text(); }

} // namespace lunso::bench
