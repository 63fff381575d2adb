#pragma once
// Path helpers over byte strings (Linux paths are bytes, not text). The component rules
// here are ours and differ from std::filesystem: a trailing "/" adds no empty component,
// "." counts only at the start of a relative path, ".." is an ordinary component and no
// step looks at the disk except `canonicalize`.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunso::base {

// True when the text holds a NUL byte. A C string stops at the first NUL, so such a
// path would silently name a different file once it reaches a system call.
bool has_nul(std::string_view text);

// EINVAL when the path or name holds a NUL byte. Every module calls this on a path or
// name from outside before the first system call that uses it.
std::expected<void, int> check_no_nul(std::string_view path);

enum class PathComponentKind {
  Root,     // the leading "/" of an absolute path
  Current,  // "." at the start of a relative path
  Parent,   // ".."
  Normal,   // any other name
};

struct PathComponent {
  PathComponentKind kind;
  std::string_view text;  // a view into the split path
  bool operator==(const PathComponent&) const = default;
};

// Splits at "/". Repeated and trailing separators add nothing, and a "." anywhere but at
// the start of a relative path is dropped. The views point into `path`.
std::vector<PathComponent> path_components(std::string_view path);

bool is_absolute_path(std::string_view path);

// Equal component by component: "/a//b/" and "/a/./b" equal "/a/b"; "./a" differs from
// "a"; "/a/../b" differs from "/b".
bool same_components(std::string_view a, std::string_view b);

// Whether `path` lies in `base`: the components of `base` are the first components of
// `path`, compared whole. "/a/bc" does not lie in "/a/b"; a path lies in itself; every
// path lies in the empty path.
bool path_lies_in(std::string_view path, std::string_view base);

// `left` followed by `right` with one "/" between them when `left` does not already end
// in one. An absolute `right` replaces `left`; an empty `left` gives `right`. Joining an
// empty `right` to "a" gives "a/".
std::string join_path(std::string_view left, std::string_view right);

// The path up to the end of the component before its last one. None for the root ("/",
// "//") and for the empty path; "a", "." and ".." give the empty path, "/a" gives "/",
// "/a/b/" and "/a//b" give "/a".
std::optional<std::string> parent_path(std::string_view path);

// mkdir -p: creates each missing folder of the path with `mode` (before the umask). Failures
// are left for the caller to notice when it uses the folder.
void create_folders(std::string_view path, unsigned mode);

// The last component when it is a normal name. None for "/", "", ".", and a path whose
// last component is "..". "a/b/" and "a/b/." give "b".
std::optional<std::string> file_name(std::string_view path);

// A name split at its last ".": the extension is what follows that "." and the stem what
// precedes it. A name without "." has no extension, nor has a name whose only "." is its
// first byte (".md"), nor ".."; "a." has the empty extension. Bytes only: a caller whose
// rule treats a non-UTF-8 extension as none checks the extension itself.
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};
NameParts split_name(std::string_view name);

// The extension of a path's file name (see `split_name`); none when the path has no
// file name.
std::optional<std::string> path_extension(std::string_view path);

// The absolute path with every symbolic link, "." and ".." resolved (realpath(3)), or
// the errno of the failure: EINVAL for a path holding a NUL byte, ENOENT for "".
std::expected<std::string, int> canonicalize(std::string_view path);

// The path with its deepest ancestor that can be canonicalised (the path itself when it can)
// in canonical form, and the components below it appended as given: where a path would lead
// once its missing folders are made. The path as given when no ancestor resolves.
std::string canonicalize_existing(std::string_view path);

} // namespace lunso::base
