#include "acl/glob.h"

#include <algorithm>

namespace lunso::acl {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy scan with one back-up point: the last "*" seen and where it started matching.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

PathGlob& PathGlob::literal(std::string_view text) {
  if (text.empty()) return *this;
  if (!m_tokens.empty() && m_tokens.back().kind == Kind::Literal) {
    m_tokens.back().text += text;
  } else {
    m_tokens.push_back({Kind::Literal, std::string(text)});
  }
  return *this;
}

PathGlob& PathGlob::pattern(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '*') {
      const auto star = text.find('*', i);
      const auto end = star == std::string_view::npos ? text.size() : star;
      literal(text.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t run = 0;
    while (i + run < text.size() && text[i + run] == '*') ++run;
    const Kind kind = run >= 2 ? Kind::DoubleStar : Kind::Star;
    // Adjacent wildcards collapse into the wider one.
    if (!m_tokens.empty() && m_tokens.back().kind != Kind::Literal) {
      if (kind == Kind::DoubleStar) m_tokens.back().kind = Kind::DoubleStar;
    } else {
      m_tokens.push_back({kind, {}});
    }
    i += run;
  }
  return *this;
}

bool PathGlob::matches(std::string_view path) const { return match(path, false); }

bool PathGlob::matches_some_path_from(std::string_view prefix) const { return match(prefix, true); }

bool PathGlob::match(std::string_view text, bool open_end) const {
  // can[j]: the tokens so far match text[0, j). One pass per token, linear in the text. With an
  // open end, once the tokens so far take the whole text, what follows it is free: the remaining
  // tokens match text of their own (a literal itself, a wildcard nothing), and a literal may also
  // run past the text's end.
  const std::size_t n = text.size();
  std::vector<char> can(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  can[0] = 1;
  for (const Token& token : m_tokens) {
    if (open_end && can[n]) return true;
    std::fill(next.begin(), next.end(), 0);
    switch (token.kind) {
      case Kind::Literal: {
        const std::size_t len = token.text.size();
        for (std::size_t j = 0; j <= n; ++j) {
          if (!can[j]) continue;
          if (j + len <= n) {
            if (text.compare(j, len, token.text) == 0) next[j + len] = 1;
          } else if (open_end && token.text.compare(0, n - j, text.substr(j)) == 0) {
            return true;
          }
        }
        break;
      }
      case Kind::Star:
        for (std::size_t j = 0; j <= n; ++j) {
          next[j] = can[j] || (j > 0 && next[j - 1] && text[j - 1] != '/');
        }
        break;
      case Kind::DoubleStar:
        for (std::size_t j = 0; j <= n; ++j) next[j] = can[j] || (j > 0 && next[j - 1]);
        break;
    }
    can.swap(next);
  }
  return can[n] != 0;
}

} // namespace lunso::acl
