// Full-text search and finding files by name on generated workspaces, each timed against the
// tool a user would reach for over the same tree in the same run: ripgrep with the same terms and
// the same number of threads (grep once, as history), find for names. Prints one JSON line per
// measurement: our median time, the baseline's, and the median of the ratios of the pairs
// (ours / baseline; below 1 is faster). The two sides take turns, so that the load of a shared
// machine falls on both alike.
//
// Shapes of workspace: 20,000 notes of 2-8 KB (per-file cost; a term in a tenth of them),
// 20,000 notes of about 9 KB with a term in half of them (per-byte cost), the same spread over
// 5,000 folders of 4 notes (50 folders of 100; the cost of the walk), 200 notes of about 1 MB,
// and 2,000 notes of about 200 KB in which the common term occurs 200 times each, in three letter
// cases (a word the ranking counts in every file, where ripgrep stops at the first), and a second
// common word 20 times each, never in a heading: a query of both can score no file the most two
// words can, so no file is left unread, while ripgrep stops at the first of either. Finding by
// name runs on the first shape and on 5,000, 50,000 and 200,000 small notes in 200 folders.
// LUNSO_BENCH_DIR names a folder to keep the generated workspaces in between runs (it is made
// when missing); without it a temporary folder is used and removed afterwards.
// LUNSO_BENCH_FILES sets the number of files of the first shape (default 20,000, about 100 MB).
// LUNSO_BENCH_SHAPES, a comma-separated list of shape names, runs only those shapes;
// LUNSO_BENCH_ROUNDS sets the number of pairs per measurement (default 7).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/child_process.h"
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

// A workspace shape: `files` notes of `min_bytes` plus up to `spread_bytes` in `areas` folders of
// `topics` folders each, dealt out in turn; every `common_every`-th note holds "lantern"
// (`common_times` times) and every `rare_every`-th one "marigold".
struct Shape {
  const char* name;
  std::size_t files;
  std::size_t min_bytes;
  std::size_t spread_bytes;
  std::size_t common_every;  // 0: never
  std::size_t rare_every;    // 0: never
  std::size_t areas = 20;
  std::size_t topics = 10;
  std::size_t common_times = 1;
  std::size_t second_times = 0;  // "harbor" in every note, outside headings
  bool names_only = false;       // for finding by name: no search
};

void generate(const std::string& root, const Shape& shape) {
  Rng rng{0x9E3779B97F4A7C15ULL};
  const std::vector<std::string> words = make_words(rng);
  for (std::size_t i = 0; i < shape.files; ++i) {
    const std::string dir =
        root + "/area" + std::to_string(i % shape.areas) + "/topic" + std::to_string((i / shape.areas) % shape.topics);
    if (i < shape.areas * shape.topics) std::filesystem::create_directories(dir);
    const std::string path = dir + "/note-" + std::to_string(i) + ".md";
    std::string text = make_note(rng, words, shape.min_bytes + rng.below(shape.spread_bytes), i % 10 == 0);
    // The planted words go somewhere inside the text, after a space; repeated ones take turns
    // between three letter cases.
    auto plant = [&](std::string_view word, std::size_t times, bool in_headings = true) {
      std::vector<std::size_t> places;
      while (places.size() < times) {
        const std::size_t at = text.find(' ', rng.below(text.size()));
        const std::size_t place = at == std::string::npos ? text.size() : at + 1;
        const std::size_t line = text.rfind('\n', place == 0 ? 0 : place - 1);
        if (!in_headings && text[line == std::string::npos ? 0 : line + 1] == '#') continue;
        places.push_back(place);
      }
      std::sort(places.begin(), places.end());
      std::string planted;
      planted.reserve(text.size() + times * (word.size() + 1));
      std::size_t from = 0;
      for (std::size_t k = 0; k < places.size(); ++k) {
        planted.append(text, from, places[k] - from);
        std::string w(word);
        if (times > 1 && k % 3 == 1) std::transform(w.begin(), w.end(), w.begin(), [](char c) { return std::tolower(c); });
        if (times > 1 && k % 3 == 2) std::transform(w.begin(), w.end(), w.begin(), [](char c) { return std::toupper(c); });
        planted += w;
        planted += ' ';
        from = places[k];
      }
      planted.append(text, from);
      text = std::move(planted);
    };
    if (shape.common_every != 0 && (shape.common_every == 1 || i % shape.common_every == 1))
      plant("Lantern", shape.common_times);
    if (shape.rare_every != 0 && i % shape.rare_every == 7) plant("marigold", 1);
    if (shape.second_times != 0) plant("Harbor", shape.second_times, false);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  if (FILE* f = std::fopen((root + "/.generated").c_str(), "wb")) std::fclose(f);
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Processor time of this process and of its children that have ended, in milliseconds.
double cpu_millis() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    for (const struct timeval& t : {usage.ru_utime, usage.ru_stime})
      total += static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
  }
  return total;
}

struct Sample {
  double wall;  // elapsed milliseconds
  double cpu;   // processor milliseconds, all threads and children together
};

Sample time_of(const std::function<void()>& run) {
  const double cpu = cpu_millis();
  const auto start = Clock::now();
  run();
  return {millis(Clock::now() - start), cpu_millis() - cpu};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Paired {
  double ours;
  double theirs;
  double ratio;
  // The same for processor time, which the load of a shared machine moves less than elapsed time.
  double ours_cpu;
  double theirs_cpu;
  double cpu_ratio;
};

// `rounds` pairs, the sides taking turns (each pair starts with the other side than the last):
// the medians of each side and of the ratios of the pairs.
Paired paired(int rounds, const std::function<void()>& ours, const std::function<void()>& theirs) {
  std::vector<double> a, b, r, ac, bc, rc;
  for (int i = 0; i < rounds; ++i) {
    Sample x, y;
    if (i % 2 == 0) {
      x = time_of(ours);
      y = time_of(theirs);
    } else {
      y = time_of(theirs);
      x = time_of(ours);
    }
    a.push_back(x.wall);
    b.push_back(y.wall);
    r.push_back(x.wall / y.wall);
    ac.push_back(x.cpu);
    bc.push_back(y.cpu);
    rc.push_back(y.cpu > 0 ? x.cpu / y.cpu : 0);
  }
  return {median(a), median(b), median(r), median(ac), median(bc), median(rc)};
}

// Runs a baseline tool straight (no shell between), its listing read and counted.
std::size_t run_tool(const std::vector<std::string>& argv) {
  base::ChildSpec cmd;
  cmd.program = argv[0];
  cmd.argv = argv;
  auto done = base::run_to_end(cmd, 64 << 20);
  if (!done) return 0;
  return static_cast<std::size_t>(std::count(done->out.begin(), done->out.end(), '\n'));
}

void report(const std::string& name, const Paired& p, const char* baseline, const std::string& extra) {
  std::printf(
      "{\"bench\":\"%s\",\"ours_ms\":%.1f,\"baseline\":\"%s\",\"baseline_ms\":%.1f,\"ratio\":%.3f,"
      "\"ours_cpu_ms\":%.1f,\"baseline_cpu_ms\":%.1f,\"cpu_ratio\":%.3f%s}\n",
      name.c_str(), p.ours, baseline, p.theirs, p.ratio, p.ours_cpu, p.theirs_cpu, p.cpu_ratio, extra.c_str());
  std::fflush(stdout);
}

} // namespace

int main() {
  const char* kept = std::getenv("LUNSO_BENCH_DIR");
  const char* count_text = std::getenv("LUNSO_BENCH_FILES");
  const std::size_t files = count_text ? std::strtoul(count_text, nullptr, 10) : 20000;
  std::string top;
  if (kept && *kept) {
    top = kept;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lunso-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    top = pattern;
  }
  const std::optional<std::string> rg = base::find_program("rg", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!rg) std::fprintf(stderr, "ripgrep (rg) is not installed: the search lines have no baseline\n");
  const std::size_t workers = workspace::search_worker_count(workspace::available_parallelism());
  const char* rounds_text = std::getenv("LUNSO_BENCH_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 7;

  const Shape shapes[] = {
      {"notes", files, 2000, 6000, 10, 500},
      {"notes_9k", 20000, 7000, 4000, 2, 500},
      {"notes_9k_wide", 20000, 7000, 4000, 2, 500, 50, 100},
      {"large_1m", 200, 900000, 100000, 2, 50},
      {"common_200k", 2000, 190000, 20000, 1, 50, 20, 10, 200, 20},
      {"names_5k", 5000, 0, 1, 0, 0, 20, 10, 1, 0, true},
      {"names_50k", 50000, 0, 1, 0, 0, 20, 10, 1, 0, true},
      {"names_200k", 200000, 0, 1, 0, 0, 20, 10, 1, 0, true},
  };
  const char* only = std::getenv("LUNSO_BENCH_SHAPES");
  for (const Shape& shape : shapes) {
    if (only && *only && ("," + std::string(only) + ",").find("," + std::string(shape.name) + ",") == std::string::npos)
      continue;
    const std::string root = top + "/" + shape.name;
    std::filesystem::create_directories(root);
    if (!std::filesystem::exists(root + "/.generated")) {
      const auto start = Clock::now();
      generate(root, shape);
      std::fprintf(stderr, "generated %zu files in %s in %.0f ms\n", shape.files, root.c_str(),
                   millis(Clock::now() - start));
    }
    std::uint64_t bytes = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file()) bytes += e.file_size();
    std::printf("{\"workspace\":\"%s\",\"shape\":\"%s\",\"files\":%zu,\"bytes\":%llu,\"workers\":%zu}\n",
                root.c_str(), shape.name, shape.files, static_cast<unsigned long long>(bytes), workers);
    // Warm the page cache once for both sides.
    run_tool({"grep", "-r", "-i", "-F", "-l", "warmup", root});

    struct SearchCase {
      const char* name;
      std::vector<std::string> terms;
    };
    std::vector<SearchCase> searches = {
        {"absent_term", {"zqxjvw"}},
        {"rare_term", {"marigold"}},
        {"common_term", {"lantern"}},
        {"two_terms", {"Übersicht", "lantern"}},
    };
    if (shape.second_times != 0) searches.push_back({"two_common_words", {"lantern", "harbor"}});
    for (const SearchCase& c : searches) {
      if (!rg || shape.names_only) break;
      std::vector<std::string> argv = {*rg, "-l", "-i", "-F", "-j", std::to_string(workers)};
      for (const std::string& t : c.terms) {
        argv.push_back("-e");
        argv.push_back(t);
      }
      argv.push_back(root);
      workspace::Searched last;
      std::size_t listed = 0;
      const Paired p = paired(
          rounds, [&] { last = workspace::search_root(root, c.terms, 30); }, [&] { listed = run_tool(argv); });
      report(std::string("search_") + shape.name + "_" + c.name, p, "rg -l -i -F -j <workers>",
             ",\"searched\":" + std::to_string(last.searched) + ",\"hits\":" + std::to_string(last.hits.size()) +
                 ",\"baseline_files\":" + std::to_string(listed) + ",\"partial\":" + (last.partial ? "true" : "false"));
    }

    if (&shape != &shapes[0] && !shape.names_only) continue;
    const std::string canonical = base::canonicalize(root).value_or(root);
    if (!shape.names_only) {
      // One worker, as a measure of the work per file against one thread of ripgrep and the
      // single-threaded grep that earlier figures were taken against.
      const auto terms = workspace::prepare_terms(std::vector<std::string>{"zqxjvw"});
      workspace::SearchRun last;
      auto ours = [&] {
        last = workspace::search_dir_until(root, canonical, terms,
                                           workspace::SearchClock::now() + std::chrono::seconds(60), 1, 30);
      };
      if (rg) {
        const Paired p = paired(rounds, ours, [&] { run_tool({*rg, "-l", "-i", "-F", "-j", "1", "-e", "zqxjvw", root}); });
        report("search_notes_absent_term_one_worker", p, "rg -l -i -F -j 1", ",\"searched\":" + std::to_string(last.searched));
      }
      const Paired g = paired(rounds, ours, [&] { run_tool({"grep", "-r", "-i", "-F", "-l", "zqxjvw", root}); });
      report("search_notes_absent_term_one_worker", g, "grep -r -i -F -l", ",\"searched\":" + std::to_string(last.searched));
    }

    struct FindCase {
      const char* name;
      std::string form;
    };
    for (const FindCase& c : {FindCase{"find_absent_name", "zzz-no-match"}, FindCase{"find_some_names", "note-1999"}}) {
      std::size_t found = 0;
      bool truncated = false;
      const Paired p = paired(
          rounds,
          [&] {
            workspace::FindRequest request;
            request.window_label = "bench";
            request.number = workspace::register_find("bench");
            request.deadline = workspace::FindClock::now() + workspace::kFindTime;
            const workspace::FileList list = workspace::find_files(root, std::vector<std::string>{c.form}, 500, request);
            found = list.files.size();
            truncated = list.truncated;
          },
          [&] { run_tool({"find", root, "-iname", "*" + c.form + "*"}); });
      report(std::string(c.name) + "_" + shape.name, p, "find -iname", ",\"found\":" + std::to_string(found) + ",\"truncated\":" + (truncated ? "true" : "false"));
    }
  }

  if (!(kept && *kept)) std::filesystem::remove_all(top);
  return 0;
}
