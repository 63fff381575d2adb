#pragma once
// Full-text search of the open workspace: term preparation, the worker threads that walk the
// folders and read and score the files, and the reply records.
//
// Matching works on folded UTF-8 (every character replaced by the first character of its
// lowercase mapping). Both the terms and the texts are valid UTF-8, so a byte-wise
// occurrence is an occurrence of whole characters: counts and first positions are the same
// as over character lists, and positions are turned into character indices only for the
// one snippet of a hit.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace lunso::dispatch {
class Dispatcher;
}
namespace lunso::vault {
class VaultState;
}

namespace lunso::workspace {

using SearchClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kSearchTime{4};
inline constexpr std::size_t kMaxSearchTerms = 12;
inline constexpr std::size_t kMaxTermChars = 64;
inline constexpr std::uint64_t kDefaultSearchLimit = 10;
inline constexpr std::uint64_t kMaxSearchLimit = 30;
// Files found and not yet examined, at most.
inline constexpr std::size_t kSearchWaitingFiles = 1024;
inline constexpr std::uint64_t kMaxSearchedTextBytes = 1048576;
// Files are read in pieces of this size, and folded and looked through in steps of the smaller
// size, so that the rest of a step need not be folded once every term has the occurrences that
// count.
inline constexpr std::size_t kSearchReadPiece = 262144;
inline constexpr std::size_t kSearchLookPiece = 8192;
inline constexpr std::uint32_t kNameMatchPoints = 10;
inline constexpr std::uint32_t kHeadingMatchPoints = 6;
inline constexpr std::uint32_t kMaxOccurrencePoints = 5;
inline constexpr std::size_t kSnippetCharsBefore = 70;
inline constexpr std::size_t kSnippetCharsAfter = 90;
inline constexpr std::size_t kMaxTitleChars = 80;

struct FileHit {
  std::string path;  // relative to the workspace root, "/"-separated
  std::string title;
  std::uint64_t modified = 0;  // milliseconds since the epoch, 0 when unknown
  std::uint64_t size = 0;
  std::uint32_t score = 0;
  std::vector<std::string> matched;  // kept terms that matched, in term order
  std::string snippet;
  bool operator==(const FileHit&) const = default;
};

struct Searched {
  std::vector<FileHit> hits;
  bool partial = false;
  std::uint64_t searched = 0;
};

// {"path","title","modified","size","score","matched","snippet"} in this order.
base::Json to_json(const FileHit& hit);
// {"hits","partial","searched"} in this order.
base::Json to_json(const Searched& searched);

// A kept term: folded UTF-8 and its length in characters.
struct SearchTerm {
  std::string text;
  std::size_t chars = 0;
  bool operator==(const SearchTerm&) const = default;
};

// The kept terms of a request: each trimmed, blanks skipped, at most 12 non-empty ones
// taken (repeats count), each folded and cut to 64 characters, repeats dropped.
std::vector<SearchTerm> prepare_terms(std::span<const std::string> raw);

// The text of `text` folded character by character, written to `out` (replacing it).
// `text` must be valid UTF-8. True when the text is all ASCII.
bool fold_utf8(std::string_view text, std::string& out);

// fold_utf8 for a text that is not known to be valid UTF-8, checking it in the same pass:
// nullopt when it is not valid (`out` then holds no meaning), else whether it is all ASCII.
std::optional<bool> fold_valid_utf8(std::string_view text, std::string& out);

// The first occurrence of `needle` in `hay` at or after `from`, npos when none (and for
// an empty needle); a byte-wise search, as memmem.
std::size_t find_folded(std::string_view hay, std::string_view needle, std::size_t from = 0);

// Whether a lowercased extension names a file whose text is searched.
bool is_search_extension(std::string_view lowered);

// The number of processors this process may run on; 0 when unknown.
unsigned available_parallelism();

// 2 to 8 workers after the machine's parallelism (0 = unknown gives 4).
std::size_t search_worker_count(unsigned parallelism);

// The first `title` of a text: front matter skipped, the first non-blank line without its
// leading "#" marks, trimmed and cut to 80 characters.
std::string search_title(std::string_view text);

// The answer order of hits: higher score, then newer, then path (bytes) ascending.
bool ranks_before(std::uint32_t score, std::uint64_t modified, std::string_view path, const FileHit& other);

// The bar every worker of one search measures files against: the `keep`-th best hit (by
// score, time and path) among those any of them has found so far. A file whose best possible
// score does not rank before it cannot make the answer, whatever its text holds, and need not
// be read. Read without a lock except on a tie of score and time.
class SearchBar {
 public:
  explicit SearchBar(std::size_t keep) : m_keep(keep) {}
  // A hit found: may raise the bar.
  void add(std::uint32_t score, std::uint64_t modified, std::string_view path);
  // Whether a file of at most `score`, modified at `modified`, at `path`, ranks after `keep`
  // hits found (never while fewer are found).
  bool below(std::uint32_t score, std::uint64_t modified, std::string_view path) const;

 private:
  struct Entry {
    std::uint64_t key;  // score and time
    std::string path;
  };
  std::size_t m_keep;
  mutable std::mutex m_mutex;
  std::vector<Entry> m_entries;           // the best hits found, a heap with the least on top
  std::atomic<std::uint64_t> m_floor{0};  // the key of the least once there are `keep`, else 0
};

// Examines one file. Holds the buffers it reuses from file to file and a handle on the
// root folder, so one examiner serves one thread.
class FileExaminer {
 public:
  FileExaminer(std::string_view canonical_root, std::span<const SearchTerm> terms);
  ~FileExaminer();
  FileExaminer(const FileExaminer&) = delete;
  FileExaminer& operator=(const FileExaminer&) = delete;

  // `abs` is the absolute path of the file whose relative path is `rel`. With `floor`, a
  // file that would not rank before it is no hit (it could not make the answer), which
  // spares its title and snippet; so is a file below `bar`. A file that could not rank
  // whatever its text holds is not read.
  std::optional<FileHit> examine(std::string_view rel, const char* abs, const FileHit* floor = nullptr,
                                 const SearchBar* bar = nullptr);

 private:
  struct TermState {
    std::size_t name_at = std::string_view::npos;  // npos when not in the name
    std::size_t text_at = std::string_view::npos;  // character index of the first occurrence, npos when none
    std::uint32_t occurrences = 0;                  // in the text, apart from each other, at most 5
    std::size_t look_from = 0;                      // where the next occurrence may begin
    std::size_t found_at[kMaxOccurrencePoints] = {};  // where the occurrences begin in the folded text
    bool matched = false;
  };
  int locate(std::string_view rel, const char* abs, bool for_reading, bool& found);
  bool read_text(int fd, std::uint64_t size);
  void look_in_ascii(std::string_view piece, std::size_t keep, std::size_t window_at, std::size_t window_chars,
                     std::size_t carry_limit);
  bool heading_holds(std::size_t term);
  void find_headings();

  int m_root_fd = -1;
  std::span<const SearchTerm> m_terms;
  std::vector<TermState> m_state;
  std::string m_scratch;    // a relative path as a C string
  std::unique_ptr<char[]> m_text;  // file bytes, room for the limit and one byte more
  std::size_t m_length = 0;        // bytes of the file in m_text
  std::size_t m_chars = 0;         // characters of the file in m_text
  bool m_has_text = false;
  std::uint64_t m_modified = 0;
  std::uint64_t m_size = 0;
  std::string m_window;            // folded bytes of the piece being looked through
  bool m_ascii = false;
  std::string m_name;              // folded name
  std::string m_heading_text;      // the folded heading lines, each ended by a line feed
  std::string m_fold_scratch;
  bool m_headings_found = false;
};

// One file examined with fresh buffers (for tests and single calls).
std::optional<FileHit> search_file(std::string_view canonical_root, std::span<const SearchTerm> terms,
                                   std::string_view rel, const std::string& abs);

struct SearchRun {
  std::vector<FileHit> hits;  // in answer order
  std::uint64_t searched = 0;
  bool complete = true;
};

// The search driver: the walk from `root` as stored and the examination of the files it finds,
// both spread over 2 to 8 workers (`workers` = 0 picks the machine's count; this thread is one
// of them), until `deadline`. Only the `keep` best hits are answered (and built).
SearchRun search_dir_until(const std::string& root, const std::string& canonical_root,
                           std::span<const SearchTerm> terms, SearchClock::time_point deadline,
                           std::size_t workers = 0, std::size_t keep = SIZE_MAX);

// The hits in answer order: score descending, newer first, path ascending.
void sort_hits(std::vector<FileHit>& hits);

// Everything after the workspace lookup, from a root folder as stored.
Searched search_root(const std::string& root, std::span<const std::string> terms, std::optional<std::uint64_t> limit);

// The command: "noWorkspace" when no workspace is open.
std::expected<Searched, std::string> search_workspace(vault::VaultState& vault, std::span<const std::string> terms,
                                                      std::optional<std::uint64_t> limit);

// "search_workspace" and "find_workspace_files".
void register_search_commands(dispatch::Dispatcher& dispatcher);

} // namespace lunso::workspace
