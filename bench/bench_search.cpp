// Full-text search and finding files by name on a generated workspace, each timed against
// the system's grep or find over the same tree in the same run. Prints one JSON line per
// measurement: our time, the baseline's, and their ratio (ours / baseline; below 1 is faster).
//
// LUNSO_BENCH_DIR names a folder to keep the generated workspace in between runs (it is
// made when missing); without it a temporary folder is used and removed afterwards.
// LUNSO_BENCH_FILES sets the number of files (default 20,000, about 100 MB).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "desktop/workspace/find.h"
#include "desktop/workspace/search.h"

namespace {

using namespace lunso;
using Clock = std::chrono::steady_clock;

// A small deterministic generator, so every run builds the same tree.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

std::vector<std::string> make_words(Rng& rng) {
  static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "qe", "da", "fen", "gor",
                                    "han", "jul", "bri", "str", "pla", "nor", "wex", "yul", "zan", "cho"};
  std::vector<std::string> words;
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    const std::size_t parts = 1 + rng.below(4);
    for (std::size_t p = 0; p < parts; ++p) w += syllables[rng.below(std::size(syllables))];
    words.push_back(w);
  }
  // A few words outside ASCII, so that part of the files take the general folding path.
  for (const char* w : {"café", "Übersicht", "naïve", "Ελλάδα", "straße"}) words.push_back(w);
  return words;
}

// About `bytes` of markdown: headings, paragraphs, some capitals.
std::string make_note(Rng& rng, const std::vector<std::string>& words, std::size_t bytes, bool non_ascii) {
  std::string out;
  out.reserve(bytes + 128);
  out += "# " + words[rng.below(4000)] + " " + words[rng.below(4000)] + "\n\n";
  while (out.size() < bytes) {
    if (rng.below(20) == 0) out += "\n## " + words[rng.below(4000)] + "\n\n";
    const std::size_t n = 8 + rng.below(12);
    for (std::size_t i = 0; i < n; ++i) {
      std::string w = words[non_ascii && rng.below(30) == 0 ? 4000 + rng.below(5) : rng.below(4000)];
      if (rng.below(10) == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      out += w;
      out += ' ';
    }
    out += ".\n";
  }
  return out;
}

void generate(const std::string& root, std::size_t files) {
  Rng rng{0x9E3779B97F4A7C15ULL};
  const std::vector<std::string> words = make_words(rng);
  for (std::size_t i = 0; i < files; ++i) {
    const std::string dir = root + "/area" + std::to_string(i % 20) + "/topic" + std::to_string((i / 20) % 10);
    if (i < 200) std::filesystem::create_directories(dir);
    const std::string path = dir + "/note-" + std::to_string(i) + ".md";
    const std::string text = make_note(rng, words, 2000 + rng.below(6000), i % 10 == 0);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  if (FILE* f = std::fopen((root + "/.generated").c_str(), "wb")) std::fclose(f);
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The best of `rounds` timings (the machine's noise only ever adds time).
double best_of(int rounds, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, millis(Clock::now() - start));
  }
  return best;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

void report(const char* name, double ours, const char* baseline, double theirs, const std::string& extra) {
  std::printf(
      "{\"bench\":\"%s\",\"ours_ms\":%.1f,\"baseline\":\"%s\",\"baseline_ms\":%.1f,\"ratio\":%.3f%s}\n", name,
      ours, baseline, theirs, ours / theirs, extra.c_str());
  std::fflush(stdout);
}

} // namespace

int main() {
  const char* kept = std::getenv("LUNSO_BENCH_DIR");
  const char* count_text = std::getenv("LUNSO_BENCH_FILES");
  const std::size_t files = count_text ? std::strtoul(count_text, nullptr, 10) : 20000;
  std::string root;
  if (kept && *kept) {
    root = kept;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lunso-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    root = pattern;
  }
  std::filesystem::create_directories(root);
  if (!std::filesystem::exists(root + "/.generated")) {
    const auto start = Clock::now();
    generate(root, files);
    std::fprintf(stderr, "generated %zu files in %s in %.0f ms\n", files, root.c_str(), millis(Clock::now() - start));
  }
  const std::string canonical = base::canonicalize(root).value_or(root);
  std::uint64_t bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) bytes += e.file_size();
  std::printf("{\"workspace\":\"%s\",\"files\":%zu,\"bytes\":%llu,\"workers\":%zu}\n", root.c_str(), files,
              static_cast<unsigned long long>(bytes),
              workspace::search_worker_count(workspace::available_parallelism()));

  const int rounds = 5;
  // Warm the page cache once for both sides.
  std::system(("grep -r -i -F -l warmup " + quote(root) + " >/dev/null 2>&1").c_str());

  struct SearchCase {
    const char* name;
    std::vector<std::string> terms;
    const char* grep_word;
  };
  const std::vector<SearchCase> searches = {
      {"search_absent_term", {"zqxjvw"}, "zqxjvw"},
      {"search_common_term", {"kalo"}, "kalo"},
      {"search_two_terms", {"Übersicht", "norwex"}, "norwex"},
  };
  for (const SearchCase& c : searches) {
    workspace::Searched last;
    const double ours = best_of(rounds, [&] { last = workspace::search_root(root, c.terms, 30); });
    const std::string cmd = "grep -r -i -F -l " + quote(c.grep_word) + " " + quote(root) + " >/dev/null";
    const double theirs = best_of(rounds, [&] { std::system(cmd.c_str()); });
    report(c.name, ours, "grep -r -i -F -l", theirs,
           ",\"searched\":" + std::to_string(last.searched) + ",\"hits\":" + std::to_string(last.hits.size()) +
               ",\"partial\":" + (last.partial ? "true" : "false"));
  }

  {
    // One worker, as a measure of the work per file against the single-threaded grep.
    const auto terms = workspace::prepare_terms(std::vector<std::string>{"zqxjvw"});
    workspace::SearchRun last;
    const double ours = best_of(rounds, [&] {
      last = workspace::search_dir_until(root, canonical, terms, workspace::SearchClock::now() + std::chrono::seconds(60),
                                         1, 30);
    });
    const std::string cmd = "grep -r -i -F -l zqxjvw " + quote(root) + " >/dev/null";
    const double theirs = best_of(rounds, [&] { std::system(cmd.c_str()); });
    report("search_absent_term_one_worker", ours, "grep -r -i -F -l", theirs,
           ",\"searched\":" + std::to_string(last.searched));
  }

  struct FindCase {
    const char* name;
    std::string form;
  };
  for (const FindCase& c : {FindCase{"find_absent_name", "zzz-no-match"}, FindCase{"find_some_names", "note-1999"}}) {
    std::size_t found = 0;
    bool truncated = false;
    const double ours = best_of(rounds, [&] {
      workspace::FindRequest request;
      request.window_label = "bench";
      request.number = workspace::register_find("bench");
      request.deadline = workspace::FindClock::now() + workspace::kFindTime;
      const workspace::FileList list = workspace::find_files(root, std::vector<std::string>{c.form}, 500, request);
      found = list.files.size();
      truncated = list.truncated;
    });
    const std::string cmd = "find " + quote(root) + " -iname " + quote("*" + c.form + "*") + " >/dev/null";
    const double theirs = best_of(rounds, [&] { std::system(cmd.c_str()); });
    report(c.name, ours, "find -iname", theirs,
           ",\"found\":" + std::to_string(found) + ",\"truncated\":" + (truncated ? "true" : "false"));
  }

  if (!(kept && *kept)) std::filesystem::remove_all(root);
  return 0;
}
