// Full-text search: term preparation, folding, scoring, titles, snippets, the walk's
// exclusions, ordering and limits, the deadline, and the command as the page sees it.
#include "desktop/workspace/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "base/paths.h"
#include "base/text.h"
#include "desktop/workspace/workspace_test_support.h"

namespace lunso::workspace::testing {
namespace {

std::vector<std::string> texts(const std::vector<SearchTerm>& terms) {
  std::vector<std::string> out;
  for (const SearchTerm& t : terms) out.push_back(t.text);
  return out;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SearchTerms, PreparationRules) {
  struct Case {
    const char* what;
    std::vector<std::string> raw;
    std::vector<std::string> kept;
  };
  std::vector<std::string> thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back("t" + std::to_string(i));
  std::vector<std::string> twelve_of_one(12, "same");
  twelve_of_one.push_back("other");
  std::vector<std::string> blanks_then_twelve = {"", " \t", "\u3000"};
  for (int i = 0; i < 12; ++i) blanks_then_twelve.push_back("b" + std::to_string(i));

  const std::vector<Case> cases = {
      {"blank terms leave nothing", {"", "  ", "\n\t", "\u00a0"}, {}},
      {"letter case folds to one term", {"Notes", "notes", "NOTES"}, {"notes"}},
      {"trimmed at both ends, inner space kept", {"  big  plan \n"}, {"big  plan"}},
      {"thirteenth term ignored", thirteen, {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10", "t11"}},
      {"duplicates count toward the twelve", twelve_of_one, {"same"}},
      {"blank terms do not count", blanks_then_twelve,
       {"b0", "b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8", "b9", "b10", "b11"}},
      {"dotted capital I folds to i", {"İstanbul", "ISTANBUL"}, {"istanbul"}},
      {"cut to 64 characters", {repeat("É", 70)}, {repeat("é", 64)}},
      {"invalid UTF-8 becomes U+FFFD", {"a\xff" "b"}, {"a\uFFFDb"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(prepare_terms(c.raw)), c.kept) << c.what;
  }
  // Lengths are in characters.
  const auto kept = prepare_terms(std::vector<std::string>{"Éa", "日本"});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].chars, 2u);
  EXPECT_EQ(kept[1].chars, 2u);
  // A huge term is cut, not folded whole.
  const auto huge = prepare_terms(std::vector<std::string>{std::string(20'000'000, 'X')});
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge[0].text, std::string(64, 'x'));
}

TEST(SearchFolding, AgreesWithTheCharacterFold) {
  const std::vector<std::string> samples = {
      "",
      "Plain ASCII Text With Capitals AND a longer run of letters [\\]^_`@{|}~",
      "ÀÉÎÕÜ àéîõü ÆØÅ ß ẞ",
      "İstanbul KELVİN \u212A \u2126 \u212B",
      "ΣΑΣ Ωμέγα Ελληνικά",
      "Ⱥ Ⱦ ɐ",  // a fold may take more bytes than the character it replaces
      "𐐀𐐁 Deseret and 😀 emoji",
      "日本語のテキスト",
      std::string("nul\0byte", 8),
      "1234567ÀBCDEFGHabcdefghIJKLMNOP",  // a non-ASCII byte inside an 8-byte block
  };
  for (const std::string& s : samples) {
    std::string out;
    const bool ascii = fold_utf8(s, out);
    EXPECT_EQ(out, base::encode_utf8(base::fold(s))) << s;
    EXPECT_EQ(base::count_chars(out), base::count_chars(s)) << s;
    EXPECT_EQ(ascii, std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << s;
  }
}

// The checking fold reads sixteen bytes at a time: every sample is tried at each place
// around those blocks, against the plain check and fold one character at a time.
TEST(SearchFolding, CheckingFoldAgreesWithCheckThenFold) {
  const std::vector<std::string> pieces = {
      "",
      "AbCdEfGhIjKlMnOpQrStUvWxYz@[`{",
      "É", "ß", "ẞ", "İ", "\u212A", "Σ", "Ⱥ", "日本", "😀", "𐐀",
      "\xC0\x80",          // overlong
      "\xC1\xBF",          // overlong
      "\xE0\x80\x80",      // overlong
      "\xE0\x9F\xBF",      // overlong
      "\xED\xA0\x80",      // a surrogate
      "\xF0\x80\x80\x80",  // overlong
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",
      "\xFF", "\x80", "\xBF",  // no lead byte
      "\xC3",              // cut short
      "\xE6\x97",
      "\xF0\x9F\x98",
      "\xC3(",             // a lead byte without its continuation
      "\xE6\x97(",
      std::string("a\0b", 3),
  };
  for (const std::string& piece : pieces) {
    for (std::size_t before = 0; before <= 34; ++before) {
      for (std::size_t after : {0, 1, 15, 16, 17}) {
        const std::string text = std::string(before, before % 3 == 0 ? 'Q' : 'q') + piece + std::string(after, 'Z');
        std::string out;
        const std::optional<bool> got = fold_valid_utf8(text, out);
        if (!base::is_valid_utf8(text)) {
          EXPECT_FALSE(got.has_value()) << ::testing::PrintToString(text);
          continue;
        }
        ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(text);
        EXPECT_EQ(out, base::encode_utf8(base::fold(text))) << ::testing::PrintToString(text);
        EXPECT_EQ(*got, std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            << ::testing::PrintToString(text);
      }
    }
  }
}

// The block-wise search against the plain one, with needles placed across block edges and
// texts full of near misses (first and last bytes in place, the middle wrong).
TEST(SearchFolding, BlockSearchAgreesWithThePlainSearch) {
  const std::vector<std::string> needles = {"a", "ab", "aba", "kalo", "zqxjvw", "übersicht", "日本", "é", "ka lo",
                                           std::string(20, 'a') + "b"};
  const std::vector<std::string> fillers = {"x", "abab", "kaxo kalx kal", "aaaaaaaaaaaaaaaaaaaaab", "übersichtx über",
                                           "日日本本", std::string(40, 'a')};
  for (const std::string& needle : needles) {
    for (const std::string& filler : fillers) {
      for (std::size_t at = 0; at <= 40; ++at) {
        std::string hay;
        while (hay.size() < at) hay += filler;
        hay.resize(at);
        const std::string with = hay + needle + filler + filler;
        for (const std::string& h : {hay, with, with.substr(0, with.size() - 1)}) {
          for (std::size_t from : {std::size_t{0}, std::size_t{1}, at, h.size(), h.size() + 1}) {
            const std::size_t expected = from > h.size() ? std::string::npos : std::string_view(h).find(needle, from);
            EXPECT_EQ(find_folded(h, needle, from), expected)
                << ::testing::PrintToString(h) << " / " << needle << " from " << from;
          }
        }
      }
    }
  }
  EXPECT_EQ(find_folded("abc", "", 0), std::string::npos);
}

TEST(SearchRules, ExtensionsAndWorkers) {
  for (std::string_view ext : {"md", "markdown", "txt", "json", "kt", "r", "m", "ps1", "jsonc", "tsx"})
    EXPECT_TRUE(is_search_extension(ext)) << ext;
  for (std::string_view ext : {"", "MD", "pdf", "png", "mdx", "markdown2", "d"}) EXPECT_FALSE(is_search_extension(ext)) << ext;
  EXPECT_EQ(search_worker_count(0), 4u);
  EXPECT_EQ(search_worker_count(1), 2u);
  EXPECT_EQ(search_worker_count(6), 6u);
  EXPECT_EQ(search_worker_count(64), 8u);
}

TEST(SearchTitle, Rules) {
  struct Case {
    const char* text;
    const char* title;
  };
  const Case cases[] = {
      {"---\ntitle: x\n---\n\n## Plan\nbody", "Plan"},
      {"---\r\ntitle: x\r\n---\r\n\r\n# Plan\r\n", "Plan"},
      {"---\ntitle: x\nnever closed\n", "---"},
      {"\n\n   \n  # Heading  \nmore", "Heading"},
      {"First line\nsecond", "First line"},
      {"###\nlater", ""},
      {"", ""},
      {" \n\t\n", ""},
      {"no front matter\n---\nx", "no front matter"},
      {"-- not front matter\nx", "-- not front matter"},
  };
  for (const Case& c : cases) EXPECT_EQ(search_title(c.text), c.title) << c.text;
  // Cut to 80 characters, on a character boundary.
  EXPECT_EQ(search_title("# " + repeat("é", 100)), repeat("é", 80));
}

class SearchTest : public WorkspaceTest {
 protected:
  SearchTest() : m_search([](dispatch::Dispatcher& d) { register_search_commands(d); }) {
    m_search.app().state().manage(m_vault);
    auto canonical = base::canonicalize(m_root);
    m_canonical = canonical ? *canonical : m_root;
  }

  std::optional<FileHit> examine(const std::string& rel, const std::vector<std::string>& terms) {
    const auto kept = prepare_terms(terms);
    return search_file(m_canonical, kept, rel, at(rel));
  }

  Searched search(const std::vector<std::string>& terms, std::optional<std::uint64_t> limit = std::nullopt) {
    auto result = search_workspace(*m_vault, terms, limit);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? *result : Searched{};
  }

  static std::vector<std::string> paths(const Searched& s) {
    std::vector<std::string> out;
    for (const FileHit& hit : s.hits) out.push_back(hit.path);
    return out;
  }

  dispatch::Harness m_search;
  std::string m_canonical;
};

TEST_F(SearchTest, Scores) {
  file("a.md", "plan plan plan\nplan plan plan plan\n");
  file("plan.md", "# The Plan\nthe plan\n");
  file("Plan Report.pdf", "%PDF plan");
  file("nested/heading.md", "  ## Plan ahead\nnothing\n");
  file("inline.md", "text # plan is not a heading\n");

  auto a = examine("a.md", {"PLAN", "plan"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->score, 5u);  // seven occurrences count as five
  EXPECT_EQ(a->matched, std::vector<std::string>{"plan"});

  auto p = examine("plan.md", {"plan"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->score, 18u);  // name 10 + heading 6 + two occurrences
  EXPECT_EQ(p->title, "The Plan");

  auto pdf = examine("Plan Report.pdf", {"plan"});
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->score, 10u);  // only the name of a PDF is matched
  EXPECT_EQ(pdf->title, "");
  EXPECT_EQ(pdf->snippet, "");

  auto nested = examine("nested/heading.md", {"plan"});
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->score, 7u);  // a heading after leading white space
  EXPECT_EQ(nested->path, "nested/heading.md");

  auto inline_hash = examine("inline.md", {"plan"});
  ASSERT_TRUE(inline_hash);
  EXPECT_EQ(inline_hash->score, 1u);

  EXPECT_FALSE(examine("a.md", {"absent"}));
  // Terms are listed in term order, each scored on its own; a term matched nowhere is left out.
  auto two = examine("plan.md", {"the", "zzz", "plan"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->matched, (std::vector<std::string>{"the", "plan"}));
  EXPECT_EQ(two->score, 6u + 2u + 18u);
}

TEST_F(SearchTest, HeadingLines) {
  struct Case {
    const char* text;
    const char* term;
    std::uint32_t score;
  };
  const Case cases[] = {
      {"# plan", "plan", 7},
      {"intro\n   # plan", "plan", 7},
      {"\u3000# plan", "plan", 7},  // white space beyond ASCII before the mark
      {"\u00a0\t#plan", "plan", 7},
      {"x # plan", "plan", 1},
      {"#\n plan", "plan", 1},
      {"# pla\nn plan", "plan", 1},
      {"# a plan b\r\n", "plan", 7},
      {"plan\n# other\n# x plan", "plan", 8},    // the occurrence in the second heading
      {"# plan\nplan plan plan plan plan", "plan", 11},
      {"# a\nb", "a\nb", 1},                     // a phrase across lines is in no heading
      {"# aaa", "aa", 7},
      // Past the cap every heading is looked at: an occurrence must lie within one of them.
      {"# x pl\n# an\npl# an pl# an pl# an pl# an pl# an", "pl# an", 5},
      {"# x pl\n# an pl# an\npl# an pl# an pl# an pl# an", "pl# an", 11},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string rel = "h" + std::to_string(n++) + ".md";
    file(rel, c.text);
    auto hit = examine(rel, {c.term});
    ASSERT_TRUE(hit) << c.text;
    EXPECT_EQ(hit->score, c.score) << c.text;
  }
}

TEST_F(SearchTest, WhichFilesHaveText) {
  const std::string one_mib(1048576 - 12, 'x');
  file("exact.md", "needle here " + one_mib);  // exactly 1,048,576 bytes
  file("big.md", "needle here x" + one_mib);   // one byte more
  file("latin1.md", "caf\xe9 needle");          // not UTF-8
  file("nul.md", std::string("a\0b needle", 10));
  file("code.KT", "needle");                   // extensions compare lowercased
  file("notes.d/readme", "needle");            // the extension of the whole path is "d/readme"
  file("data.bin", "needle");

  EXPECT_EQ(examine("exact.md", {"needle"}).value_or(FileHit{}).score, 1u);
  EXPECT_FALSE(examine("big.md", {"needle"}));
  EXPECT_FALSE(examine("latin1.md", {"needle"}));
  EXPECT_EQ(examine("nul.md", {"needle"}).value_or(FileHit{}).score, 1u);
  EXPECT_EQ(examine("code.KT", {"needle"}).value_or(FileHit{}).score, 1u);
  EXPECT_FALSE(examine("notes.d/readme", {"needle"}));
  EXPECT_FALSE(examine("data.bin", {"needle"}));
  // A name still matches where the text is not read.
  auto big = examine("big.md", {"big"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->score, 10u);
  EXPECT_EQ(big->size, 1048577u);
  EXPECT_EQ(big->title, "");
}

// Files are read in pieces and looked through in smaller steps: characters and terms cut by the
// edge between two pieces or steps, and faults in any of them, come out as for a text taken
// whole.
TEST_F(SearchTest, TextReadInPieces) {
  struct Case {
    const char* what;
    std::string term;
    std::string piece;  // written twice: across the first edge, and again two pieces later
    std::string end;
    bool text;
  };
  const std::vector<Case> cases = {
      {"an ASCII term", "needle", "NEEDLE", "", true},
      {"two-byte characters", "übersicht", "ÜBERSICHT", "", true},
      {"three-byte characters", "日本語", "日本語", "", true},
      {"four-byte characters", "😀x", "😀X", "", true},
      {"a lead byte without its continuation", "needle", "\xE6\x97(needle", "", false},
      {"a fault in the last piece", "needle", "needle", "\xFF", false},
      {"a character cut by the end of the file", "needle", "needle", "\xF0\x9F\x98", false},
  };
  for (const Case& c : cases) {
    for (std::size_t edge : {kSearchLookPiece, kSearchReadPiece}) {
      for (std::size_t before = edge - 9; before <= edge + 1; ++before) {
        const std::string text = std::string(before, '.') + c.piece + std::string(edge + 1000, '.') + c.piece + c.end;
        file("piece.md", text);
        const auto hit = examine("piece.md", {c.term});
        ASSERT_EQ(hit.has_value(), c.text) << c.what << " at " << before;
        if (c.text) {
          EXPECT_EQ(hit->score, 2u) << c.what << " at " << before;
        }
      }
    }
  }
}

// The rules of one file applied to its whole text at once, character by character: what the
// examination read in pieces must agree with.
struct PlainHit {
  std::uint32_t score = 0;
  std::vector<std::string> matched;
  std::string snippet;
  std::string title;
};

std::optional<PlainHit> plain_examine(const std::string& name, const std::string& text, const std::vector<SearchTerm>& terms) {
  const bool has_text = base::is_valid_utf8(text) && text.size() <= kMaxSearchedTextBytes;
  const std::u32string chars = has_text ? base::decode_utf8(text) : std::u32string();
  const std::u32string folded = has_text ? base::fold(text) : std::u32string();
  const std::u32string folded_name = base::fold(name);
  std::vector<std::u32string> headings;
  std::size_t from = 0;
  while (has_text && from <= chars.size()) {
    std::size_t eol = chars.find(U'\n', from);
    std::u32string line = chars.substr(from, eol == std::u32string::npos ? std::u32string::npos : eol - from);
    if (eol != std::u32string::npos && !line.empty() && line.back() == U'\r') line.pop_back();
    std::size_t first = 0;
    while (first < line.size() && base::is_white_space(line[first])) ++first;
    if (first < line.size() && line[first] == U'#') headings.push_back(base::fold(base::encode_utf8(line)));
    if (eol == std::u32string::npos) break;
    from = eol + 1;
  }
  PlainHit hit;
  std::size_t anchor = std::u32string::npos;
  std::size_t anchor_length = 0;
  for (const SearchTerm& term : terms) {
    const std::u32string t = base::decode_utf8(term.text);
    const bool in_name = folded_name.find(t) != std::u32string::npos;
    std::uint32_t occurrences = 0;
    std::size_t first = std::u32string::npos;
    for (std::size_t at = folded.find(t); at != std::u32string::npos && occurrences < 5; at = folded.find(t, at + t.size())) {
      if (occurrences++ == 0) first = at;
    }
    if (!in_name && occurrences == 0) continue;
    hit.matched.push_back(term.text);
    hit.score += (in_name ? 10 : 0) + occurrences;
    if (occurrences > 0 && std::any_of(headings.begin(), headings.end(),
                                       [&](const std::u32string& h) { return h.find(t) != std::u32string::npos; }))
      hit.score += 6;
    if (first != std::u32string::npos && (anchor == std::u32string::npos || t.size() > anchor_length)) {
      anchor = first;
      anchor_length = t.size();
    }
  }
  if (hit.score == 0) return std::nullopt;
  if (anchor != std::u32string::npos) {
    const std::size_t start = anchor >= 70 ? anchor - 70 : 0;
    const std::size_t reach = anchor + anchor_length + 90;
    hit.snippet = (start > 0 ? "\u2026" : "") +
                  base::collapse_white_space(base::encode_utf8(chars.substr(start, std::min(reach, chars.size()) - start))) +
                  (reach < chars.size() ? "\u2026" : "");
  }
  if (has_text) hit.title = search_title(text);
  return hit;
}

// Texts whose pieces and steps take different ways (all ASCII, beyond ASCII, the occurrence cap
// reached early), with a part written across the edge of the first two pieces, or steps, at every
// place near it, against the whole text taken at once.
TEST_F(SearchTest, PiecesAgreeWithTheWholeText) {
  struct Case {
    const char* what;
    std::string start;   // the text begins with this
    std::string fill;    // repeated up to the edge and again for two more pieces
    std::string across;  // written across the edge
    std::string end;     // the text ends with this
    std::vector<std::string> terms;
    std::size_t edges = 3;  // filled up to this many edges and 100 bytes more before the end
  };
  const std::vector<Case> cases = {
      {"the cap reached in the first piece, a heading after it", repeat("needle ", 6) + "\n", "lorem ipsum\n",
       "\n# Needle\n", "", {"needle"}},
      {"a heading in a later piece, below the cap", "needle\n", "lorem ipsum\n", "\n \t# a Needle\nx # needle\n", "",
       {"needle", "x"}},
      {"a heading after the cap in pieces beyond ASCII", repeat("NEEDLE ", 6) + "\n", "é ", "\n  # a Needle\n", "",
       {"needle"}},
      {"invalid UTF-8 after the cap", repeat("needle ", 6), "lorem ipsum\n", "needle", "\xFF", {"needle"}},
      {"a term cut by the edge after another's cap", "aa aa aa aa aa aa\n", "lorem ipsum\n", "Übersicht", "",
       {"aa", "übersicht"}},
      {"an ASCII piece then one beyond ASCII", "", "lorem ipsum\n", "x Übersicht", "", {"x übersicht"}},
      {"a piece beyond ASCII then an ASCII one", "é\n", "lorem ipsum\n", "Übersicht lantern", "", {"übersicht", "lantern"}},
      {"folds that change the length before an ASCII anchor", "İİİ \u212A\u212A É\n", "lorem ipsum\n", "LANTERN", "",
       {"lantern", "k"}},
      {"an ASCII term next to an edge between ASCII pieces", "", "lorem ipsum\n", "Lantern ", "lantern", {"lantern", "m"}},
      {"a term only in the name", "", "lorem ipsum\n", "x", "", {"piece"}},
      {"overlapping occurrences across the edge", "", "lorem ipsum\n", "AaAaAaA", "", {"aa"}},
      {"overlapping occurrences beyond ASCII across the edge", "é\n", "lorem ipsum\n", "ÉéÉéÉ", "", {"éé"}},
      {"the cap reached near the edge, the text ending soon after", "é ", "lorem ipsum\n", "nnnnn", repeat("ü", 150),
       {"n"}, 0},
  };
  for (const Case& c : cases) {
    for (std::size_t edge : {kSearchLookPiece, kSearchReadPiece}) {
      for (std::size_t shift = 0; shift <= 14; ++shift) {
        std::string text = c.start;
        auto fill_to = [&](std::size_t size) {
          while (text.size() + c.fill.size() <= size) text += c.fill;
          text.resize(size, '.');
        };
        fill_to(edge + shift - 12);
        text += c.across;
        fill_to(std::max(text.size(), c.edges * edge + 100));
        text += c.end;
        file("piece.md", text);
        const auto hit = examine("piece.md", c.terms);
        const auto plain = plain_examine("piece.md", text, prepare_terms(c.terms));
        ASSERT_EQ(hit.has_value(), plain.has_value()) << c.what << " at " << edge << " + " << shift;
        if (!hit) continue;
        EXPECT_EQ(hit->score, plain->score) << c.what << " at " << edge << " + " << shift;
        EXPECT_EQ(hit->matched, plain->matched) << c.what << " at " << edge << " + " << shift;
        EXPECT_EQ(hit->snippet, plain->snippet) << c.what << " at " << edge << " + " << shift;
        EXPECT_EQ(hit->title, plain->title) << c.what << " at " << edge << " + " << shift;
      }
    }
  }
}

// An ASCII text is looked through as read, both cases of a letter at once: terms placed at each
// place around the blocks of that search, in texts full of near misses in either case.
TEST_F(SearchTest, AsciiTextsAgreeWithTheWholeText) {
  const std::vector<std::string> terms = {"a", "ab", "kalo", "ka lo", "@[", std::string(20, 'a') + "b"};
  const std::vector<std::string> fillers = {"xX", "AbaB", "KAXO kalx KAL", "aaaaaaaaaaaaaaaaaaaaaB", "`{@[ "};
  for (const std::string& term : terms) {
    for (const std::string& filler : fillers) {
      auto filled = [&](std::size_t size) {
        std::string out;
        while (out.size() < size) out += filler;
        out.resize(size);
        return out;
      };
      for (std::size_t at = 0; at <= 40; at += 3) {
        // Near the start, and as near the end.
        for (const std::string& text : {filled(at) + base::ascii_upper(term) + filler + term + filled(300),
                                        filled(300) + base::ascii_upper(term) + filler + term + filled(at)}) {
          file("ascii.md", text);
          const auto hit = examine("ascii.md", {term});
          const auto plain = plain_examine("ascii.md", text, prepare_terms(std::vector<std::string>{term}));
          ASSERT_EQ(hit.has_value(), plain.has_value()) << term << " in " << text;
          EXPECT_EQ(hit->score, plain->score) << term << " in " << text;
          EXPECT_EQ(hit->snippet, plain->snippet) << term << " in " << text;
        }
      }
    }
  }
}

TEST_F(SearchTest, FoldingMatchesAcrossCase) {
  file("one.md", "in istanbul");
  file("two.md", "IN İSTANBUL");
  for (const char* rel : {"one.md", "two.md"}) {
    auto hit = examine(rel, {"İstanbul"});
    ASSERT_TRUE(hit) << rel;
    EXPECT_EQ(hit->matched, std::vector<std::string>{"istanbul"});
  }
}

TEST_F(SearchTest, Snippets) {
  // A match near the start: nothing cut before it.
  file("start.md", "0123456789needle and the rest\n\n\tof   the text");
  auto start = examine("start.md", {"needle"});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->snippet, "0123456789needle and the rest of the text");

  // A match 200 characters into 1,000: cut at both ends, white space collapsed.
  std::string text = repeat("abcd ", 40) + "needle" + repeat("wxyz\n", 158) + "end!";
  ASSERT_EQ(text.size(), 1000u);
  file("middle.md", text);
  auto middle = examine("middle.md", {"needle"});
  ASSERT_TRUE(middle);
  const std::string expected = "\u2026" + base::collapse_white_space(text.substr(130, 70 + 6 + 90)) + "\u2026";
  EXPECT_EQ(middle->snippet, expected);

  // Characters, not bytes: every "é" counts as one.
  const std::string wide = repeat("é", 100) + "needle" + repeat("ü", 100);
  file("wide.md", wide);
  auto w = examine("wide.md", {"NEEDLE"});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->snippet, "\u2026" + repeat("é", 70) + "needle" + repeat("ü", 90) + "\u2026");

  // The end reached exactly: no closing mark.
  file("tail.md", "needle" + std::string(90, 'z'));
  EXPECT_EQ(examine("tail.md", {"needle"}).value_or(FileHit{}).snippet, "needle" + std::string(90, 'z'));

  // Characters of every width, counted sixteen bytes at a time: the cuts against a plain count
  // over the decoded text, with the match at each place around the blocks.
  const std::string mix = "aé日😀 bü";
  for (std::size_t before = 60; before <= 110; ++before) {
    for (std::size_t after : {80, 100, 200}) {
      std::u32string chars;
      for (std::size_t i = 0; i < before; ++i) chars += base::decode_utf8(mix)[i % 7];
      chars += U"needle";
      for (std::size_t i = 0; i < after; ++i) chars += base::decode_utf8(mix)[(i * 3) % 7];
      std::string encoded;
      for (char32_t c : chars) base::append_utf8(encoded, c);
      file("mixed.md", encoded);
      const std::size_t start = before >= 70 ? before - 70 : 0;
      const std::size_t reach = before + 6 + 90;
      std::string cut;
      for (std::size_t i = start; i < std::min(reach, chars.size()); ++i) base::append_utf8(cut, chars[i]);
      const std::string expected = (start > 0 ? "\u2026" : "") + base::collapse_white_space(cut) +
                                   (reach < chars.size() ? "\u2026" : "");
      EXPECT_EQ(examine("mixed.md", {"needle"}).value_or(FileHit{}).snippet, expected) << before << " " << after;
    }
  }
}

TEST_F(SearchTest, AnchorIsTheFirstOccurrenceOfTheLongestTerm) {
  file("anchor.md", "alpha " + std::string(200, '.') + " beta gamma " + std::string(200, '.') + " alphabet");
  // "alphabet" is longest but occurs last; "beta" and "gamma" tie on nothing.
  auto hit = examine("anchor.md", {"beta", "alphabet"});
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->snippet.ends_with(" alphabet")) << hit->snippet;
  // Equal length: the earlier term keeps the anchor.
  auto tie = examine("anchor.md", {"gamm", "beta"});
  ASSERT_TRUE(tie);
  EXPECT_TRUE(tie->snippet.ends_with(" beta gamma " + std::string(88, '.') + "\u2026")) << tie->snippet;
  // A term matched only by the name never sets the anchor.
  auto named = examine("anchor.md", {"anchor.m", "beta"});
  ASSERT_TRUE(named);
  EXPECT_NE(named->snippet.find("beta gamma"), std::string::npos) << named->snippet;
}

TEST_F(SearchTest, TheWalkLeavesOutWhatIsNotSearched) {
  file("keep.md", "needle");
  file("Conversations/chat.md", "needle");
  file("CONVERSATIONS.md", "needle");
  file("notes/conversations/deep.md", "needle");
  file(".hidden.md", "needle");
  file(".git/x.md", "needle");
  file("sub/.cache/y.md", "needle");
  make_dir(m_tmp / "outside");
  write_file(m_tmp / "outside/secret.md", "needle");
  link("out", m_tmp / "outside");
  link("out.md", m_tmp / "outside/secret.md");
  link("inside.md", at("keep.md"));
  const Searched s = search({"needle"});
  std::vector<std::string> got = paths(s);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"CONVERSATIONS.md", "keep.md", "notes/conversations/deep.md"}));
  EXPECT_EQ(s.searched, 3u);
  EXPECT_FALSE(s.partial);
}

TEST_F(SearchTest, FilesOutsideTheRootAreNeverHits) {
  write_file(m_tmp / "outside/secret.md", "needle");
  link("escape.md", m_tmp / "outside/secret.md");
  file("real.md", "needle");
  link("alias.md", at("real.md"));
  // Examined directly (as if the entry had turned into a link after the walk saw it).
  EXPECT_FALSE(examine("escape.md", {"needle"}));
  EXPECT_TRUE(examine("alias.md", {"needle"}));
  EXPECT_FALSE(examine("missing.md", {"needle"}));
}

TEST_F(SearchTest, RootWithANulByteIsNotWalked) {
  file("a.md", "needle");
  const std::string cut = m_root + std::string("\0/elsewhere", 11);
  const SearchRun walked = search_dir_until(cut, m_canonical, prepare_terms(std::vector<std::string>{"needle"}),
                                            SearchClock::now() + std::chrono::seconds(30));
  EXPECT_EQ(walked.searched, 0u);
  const Searched s = search_root(cut, std::vector<std::string>{"needle"}, std::nullopt);
  EXPECT_TRUE(s.hits.empty());
  EXPECT_EQ(s.searched, 0u);
}

TEST_F(SearchTest, WorkspaceReachedThroughALink) {
  file("a.md", "needle");
  const std::string alias = m_tmp / "alias";
  ASSERT_EQ(::symlink(m_root.c_str(), alias.c_str()), 0);
  const Searched s = search_root(alias, std::vector<std::string>{"needle"}, std::nullopt);
  EXPECT_EQ(paths(s), std::vector<std::string>{"a.md"});
}

TEST_F(SearchTest, UnreadableFileMatchesByName) {
  if (!file_modes_bind()) GTEST_SKIP() << "file modes do not bind this process";
  file("secret-plan.md", "needle");
  ::chmod(at("secret-plan.md").c_str(), 0);
  const Searched s = search({"plan", "needle"});
  ASSERT_EQ(s.hits.size(), 1u);
  EXPECT_EQ(s.hits[0].score, 10u);
  EXPECT_EQ(s.hits[0].matched, std::vector<std::string>{"plan"});
  EXPECT_EQ(s.searched, 1u);
}

TEST_F(SearchTest, OrderAndLimits) {
  for (const char* rel : {"a/c.md", "a/b.md", "a.md.txt", "a.md"}) {
    file(rel, "needle");
    set_time(at(rel), 1'700'000'000);
  }
  file("newer.md", "needle");
  set_time(at("newer.md"), 1'700'000'001, 500'000'000);
  file("best.md", "needle needle");
  set_time(at("best.md"), 1'600'000'000);
  file("old.md", "needle");
  set_time(at("old.md"), -10);

  const Searched s = search({"needle"});
  EXPECT_EQ(paths(s), (std::vector<std::string>{"best.md", "newer.md", "a.md", "a.md.txt", "a/b.md", "a/c.md", "old.md"}));
  EXPECT_EQ(s.hits[1].modified, 1'700'000'001'500u);
  EXPECT_EQ(s.hits.back().modified, 0u);  // before the epoch

  for (int i = 0; i < 35; ++i) file("many/n" + std::to_string(i) + ".md", "needle");
  EXPECT_EQ(search({"needle"}).hits.size(), 10u);
  EXPECT_EQ(search({"needle"}, 0).hits.size(), 1u);
  EXPECT_EQ(search({"needle"}, 100).hits.size(), 30u);
  EXPECT_EQ(search({"needle"}, 100).searched, 42u);
}

TEST_F(SearchTest, DeadlineAlreadyPassed) {
  for (int i = 0; i < 20; ++i) file("d/f" + std::to_string(i) + ".md", "needle");
  const auto terms = prepare_terms(std::vector<std::string>{"needle"});
  const SearchRun run = search_dir_until(m_root, m_canonical, terms, SearchClock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(run.complete);
  EXPECT_EQ(run.searched, 0u);
  EXPECT_TRUE(run.hits.empty());
  // One worker and plenty of time: everything is examined.
  const SearchRun full = search_dir_until(m_root, m_canonical, terms, SearchClock::now() + std::chrono::seconds(30), 1);
  EXPECT_TRUE(full.complete);
  EXPECT_EQ(full.searched, 20u);
  EXPECT_EQ(full.hits.size(), 20u);
}

// Keeping only the best hits while searching gives the head of the whole ordered list.
TEST_F(SearchTest, KeepingTheBestHitsOnly) {
  // Many ties: the scores take few values, the times four.
  for (int i = 0; i < 60; ++i) {
    const std::string rel = (i % 2 == 0 ? "x/" : "") + std::string(i % 4 == 0 ? "needle-" : "f") + std::to_string(i) + ".md";
    std::string text;
    for (int k = 0; k < i % 3 + 1; ++k) text += "needle ";
    file(rel, text);
    set_time(at(rel), 1'700'000'000 + i % 5);
  }
  const auto terms = prepare_terms(std::vector<std::string>{"needle"});
  const auto later = SearchClock::now() + std::chrono::seconds(30);
  SearchRun all = search_dir_until(m_root, m_canonical, terms, later, 2);
  ASSERT_EQ(all.hits.size(), 60u);
  all.hits.resize(7);
  for (std::size_t workers : {1u, 3u}) {
    const SearchRun best = search_dir_until(m_root, m_canonical, terms, later, workers, 7);
    EXPECT_EQ(best.hits, all.hits) << workers;
    EXPECT_TRUE(best.complete);
    EXPECT_EQ(best.searched, 60u);
  }

  // A file that could not rank before the floor is no hit; one that could is.
  FileHit floor;
  floor.modified = 1'800'000'000'000;
  floor.path = "floor/m.md";
  struct Case {
    const char* rel;
    const char* text;
    long seconds;
    std::uint32_t floor_score;
    bool kept;
  };
  const Case cases[] = {
      {"floor/a.md", "needle", 1'800'000'000, 1, true},    // same score and time, earlier path
      {"floor/z.md", "needle", 1'800'000'000, 1, false},   // same score and time, later path
      {"floor/new.md", "needle", 1'800'000'001, 1, true},  // newer
      {"floor/old.md", "needle", 1'799'999'999, 1, false}, // older
      {"floor/two.md", "needle needle", 1, 1, true},       // better score
      {"floor/b.md", "# needle", 1'800'000'000, 7, true},  // level through its heading, earlier path
      {"floor/c.md", "needle", 1'800'000'000, 7, false},   // could be level only with a heading
  };
  FileExaminer examiner(m_canonical, terms);
  for (const Case& c : cases) {
    file(c.rel, c.text);
    set_time(at(c.rel), c.seconds);
    floor.score = c.floor_score;
    EXPECT_EQ(examiner.examine(c.rel, at(c.rel).c_str(), &floor).has_value(), c.kept) << c.rel;
  }
}

// Bytes this process has read so far through read(2) and its kin.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// The bar of all workers rises with every hit they find, to the `keep`-th best score and time;
// a file that could not reach it whatever its text holds is no hit and is not read.
TEST_F(SearchTest, TheBarOfAllWorkers) {
  constexpr std::uint64_t kFar = std::numeric_limits<std::uint64_t>::max();
  struct Step {
    const char* what;
    std::uint32_t add_score;  // 0: nothing added
    std::uint64_t add_modified;
    const char* add_path;
    std::uint32_t score;
    std::uint64_t modified;
    const char* path;
    bool below;
  };
  const Step steps[] = {
      {"an empty bar leaves nothing out", 0, 0, "", 1, 0, "z", false},
      {"fewer hits than kept", 5, 100, "e", 1, 0, "z", false},
      {"still fewer", 5, 200, "f", 1, 0, "z", false},
      {"full: the least hit is the bar", 3, 50, "m", 3, 49, "a", true},
      {"level with it, an earlier path", 0, 0, "", 3, 50, "a", false},
      {"level with it, a later path", 0, 0, "", 3, 50, "n", true},
      {"a lower score, however new", 0, 0, "", 2, 1'000'000, "a", true},
      {"a higher score, however old", 0, 0, "", 4, 0, "z", false},
      {"a hit below the bar leaves it", 3, 10, "a", 3, 49, "a", true},
      {"as does a level one with a later path", 3, 50, "p", 3, 50, "b", false},
      {"a level one with an earlier path raises it", 3, 50, "c", 3, 50, "d", true},
      {"", 0, 0, "", 3, 50, "b", false},
      {"a better hit raises it to the next least", 6, 0, "x", 5, 99, "a", true},
      {"", 0, 0, "", 5, 100, "d", false},
      {"", 0, 0, "", 5, 100, "f", true},
      {"times beyond the year 10889 round to one key", 9, kFar, "m", 9, std::uint64_t{1} << 47, "a", false},
      {"", 9, kFar, "m", 9, std::uint64_t{1} << 47, "a", false},
      {"", 9, kFar, "m", 9, std::uint64_t{1} << 47, "a", true},
      {"which is no tie: the path does not decide", 0, 0, "", 9, kFar - 1, "z", false},
      {"", 0, 0, "", 8, kFar, "a", true},
  };
  SearchBar bar(3);
  for (const Step& step : steps) {
    if (step.add_score != 0) bar.add(step.add_score, step.add_modified, step.add_path);
    EXPECT_EQ(bar.below(step.score, step.modified, step.path), step.below) << step.what << " " << step.path;
  }

  // Against a bar of one hit at score 11, 1,800,000,000 s: each text is long enough that reading
  // it shows.
  const std::string hay = repeat("needle and hay\n", 40'000);
  struct Case {
    const char* rel;
    std::string text;
    long seconds;
    bool read;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"older.md", hay, 1'799'999'999, false, false},            // at best 11, older
      {"newer.md", hay, 1'800'000'001, true, false},             // could be 11 and newer; is 5
      {"level.md", "# needle\n" + hay, 1'800'000'000, true, true},  // level, an earlier path
      {"n.md", "# needle\n" + hay, 1'800'000'000, false, false},     // level, a later path
      {"needle.md", hay, 1, true, true},                         // the name lifts it above
      {"needle.pdf", "", 1'799'999'999, false, false},           // 10 by its name alone
  };
  const auto terms = prepare_terms(std::vector<std::string>{"needle"});
  SearchBar one(1);
  one.add(11, 1'800'000'000'000, "m.md");
  FileExaminer examiner(m_canonical, terms);
  for (const Case& c : cases) {
    file(c.rel, c.text);
    set_time(at(c.rel), c.seconds);
    const std::uint64_t before = bytes_read_so_far();
    EXPECT_EQ(examiner.examine(c.rel, at(c.rel).c_str(), nullptr, &one).has_value(), c.hit) << c.rel;
    EXPECT_EQ(bytes_read_so_far() - before >= hay.size(), c.read) << c.rel;
  }
}

// The walk is shared by the workers, in whatever order they take the folders: the answer must be
// the one of a plain walk that examines every file in turn, for every number of workers and
// limit, on a tree of many small folders, one folder of more files than may wait at once, and
// the entries that are never searched.
TEST_F(SearchTest, SharedWalkAnswersAsAPlainWalk) {
  const char* kinds[] = {".md", ".txt", ".pdf", ".json"};
  for (int a = 0; a < 24; ++a) {
    for (int t = 0; t < 10; ++t) {
      const std::string dir = "area" + std::to_string(a) + "/topic" + std::to_string(t);
      make_dir(at(dir));
      for (int n = 0; n < (a + t) % 5; ++n) {
        const int i = a * 100 + t * 10 + n;
        const std::string rel = dir + (i % 7 == 0 ? "/needle-" : "/note-") + std::to_string(i) + kinds[i % 4];
        file(rel, i % 3 == 0 ? "# needle\n" + repeat("needle ", i % 6) : "hay");
        set_time(at(rel), 1'700'000'000 + i % 4);
      }
    }
  }
  for (int i = 0; i < 1500; ++i) file("big/n" + std::to_string(i) + ".md", i % 50 == 0 ? "needle" : "hay");
  for (const char* skipped : {"Conversations/a/needle.md", ".git/needle.md", "area1/.cache/needle.md", ".needle.md"}) {
    file(skipped, "needle");
  }
  file("area2/conversations/needle.md", "needle");
  make_dir(m_tmp / "outside");
  write_file(m_tmp / "outside/needle.md", "needle");
  link("area3/out", m_tmp / "outside");
  link("area3/needle-link.md", m_tmp / "outside/needle.md");

  // The plain walk, written out here: hidden names, links and the top-level "conversations"
  // folder left out.
  const auto terms = prepare_terms(std::vector<std::string>{"needle"});
  std::vector<FileHit> expected;
  std::uint64_t files = 0;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string rel_dir = stack.back();
    stack.pop_back();
    for (const auto& entry : std::filesystem::directory_iterator(rel_dir.empty() ? m_root : at(rel_dir))) {
      const std::string name = entry.path().filename().string();
      const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      if (name[0] == '.' || entry.is_symlink()) continue;
      if (entry.is_directory()) {
        if (!(rel_dir.empty() && base::to_lower(name) == "conversations")) stack.push_back(rel);
      } else if (entry.is_regular_file()) {
        ++files;
        if (auto hit = search_file(m_canonical, terms, rel, at(rel))) expected.push_back(*hit);
      }
    }
  }
  sort_hits(expected);
  ASSERT_GT(expected.size(), 30u);

  const auto later = SearchClock::now() + std::chrono::seconds(60);
  for (std::size_t workers : {1u, 2u, 3u, 8u}) {
    for (std::size_t keep : {std::size_t{1}, std::size_t{7}, std::size_t{30}, SIZE_MAX}) {
      const SearchRun run = search_dir_until(m_root, m_canonical, terms, later, workers, keep);
      std::vector<FileHit> head(expected.begin(), expected.begin() + std::min(keep, expected.size()));
      EXPECT_EQ(run.hits, head) << workers << " workers, keep " << keep;
      EXPECT_EQ(run.searched, files) << workers << " workers, keep " << keep;
      EXPECT_TRUE(run.complete) << workers << " workers, keep " << keep;
    }
  }

  // Cut short by the deadline: what was found is a part of the whole, and the answer says so.
  for (int round = 0; round < 5; ++round) {
    const SearchRun cut = search_dir_until(m_root, m_canonical, terms, SearchClock::now() + std::chrono::milliseconds(2), 8);
    if (cut.complete) {
      EXPECT_EQ(cut.searched, files);
    }
    for (const FileHit& hit : cut.hits) EXPECT_NE(std::find(expected.begin(), expected.end(), hit), expected.end()) << hit.path;
  }
}

TEST_F(SearchTest, EmptyAnswersAndErrors) {
  file("a.md", "needle");
  const Searched blank = search({"", "  "});
  EXPECT_TRUE(blank.hits.empty());
  EXPECT_FALSE(blank.partial);
  EXPECT_EQ(blank.searched, 0u);

  // The workspace folder has gone: an empty, complete answer.
  std::filesystem::rename(m_root, m_tmp / "moved");
  const Searched gone = search({"needle"});
  EXPECT_TRUE(gone.hits.empty());
  EXPECT_FALSE(gone.partial);
  EXPECT_EQ(gone.searched, 0u);

  close_workspace();
  auto none = search_workspace(*m_vault, std::vector<std::string>{}, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "noWorkspace");
}

TEST_F(SearchTest, ThroughTheDispatcher) {
  file("notes/Plan.md", "# Plan\nthe plan");
  set_time(at("notes/Plan.md"), 1'700'000'000);
  const shell::Reply reply = m_search.call("search_workspace", Json{{"terms", {"plan"}}, {"limit", nullptr}});
  ASSERT_TRUE(std::holds_alternative<Json>(reply)) << dispatch::rejection_of(reply).value_or("");
  EXPECT_EQ(base::dump_json(std::get<Json>(reply)),
            R"({"hits":[{"path":"notes/Plan.md","title":"Plan","modified":1700000000000,"size":15,"score":18,)"
            R"("matched":["plan"],"snippet":"# Plan the plan"}],"partial":false,"searched":1})");

  EXPECT_TRUE(dispatch::rejection_of(m_search.call("search_workspace", Json::object()))
                  .value_or("")
                  .starts_with("invalid args `terms` for command `search_workspace`"));
  EXPECT_TRUE(dispatch::rejection_of(m_search.call("search_workspace", Json{{"terms", {1}}})).has_value());
  close_workspace();
  EXPECT_EQ(dispatch::rejection_of(m_search.call("search_workspace", Json{{"terms", Json::array()}})), "noWorkspace");
}

// Files appear, vanish and turn into links to the outside while searches run: every
// answer stays inside the workspace and nothing breaks.
TEST_F(SearchTest, FilesChangingDuringTheWalk) {
  write_file(m_tmp / "outside/secret.md", "needle outside");
  make_dir(m_tmp / "outside/dir");
  write_file(m_tmp / "outside/dir/x.md", "needle outside");
  for (int i = 0; i < 200; ++i) file("stable/s" + std::to_string(i) + ".md", "needle");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    int round = 0;
    while (!stop) {
      std::error_code ec;
      const std::string f = at("churn/f" + std::to_string(round % 50) + ".md");
      const std::string d = at("swap");
      std::filesystem::create_directories(at("churn"), ec);
      std::filesystem::remove(f, ec);  // never write through a link left by the last round
      std::filesystem::remove_all(d, ec);
      if (round % 2 == 0) {
        write_file(f, "needle");
        std::filesystem::create_directories(d, ec);
        write_file(d + "/x.md", "needle");
      } else {
        [[maybe_unused]] int a = ::symlink((m_tmp / "outside/secret.md").c_str(), f.c_str());
        [[maybe_unused]] int b = ::symlink((m_tmp / "outside/dir").c_str(), d.c_str());
      }
      ++round;
    }
  });
  for (int i = 0; i < 20; ++i) {
    const Searched s = search({"needle"}, 30);
    for (const FileHit& hit : s.hits) {
      EXPECT_EQ(hit.snippet, "needle") << hit.path;
      EXPECT_FALSE(hit.path.starts_with("/")) << hit.path;
    }
  }
  stop = true;
  churn.join();
}

} // namespace
} // namespace lunso::workspace::testing
