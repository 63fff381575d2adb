/*
 * Classifies files by looking up their extension in fixed tables of lowercase names. Most path
 * questions cut the extension out with `extension_of`, lowercase it and search a table;
 * `is_kept_text` starts from an extension that was already cut out, and `text_limit` leaves the
 * matching to `has_ext`. The tables are constant and nothing is remembered between calls, so the
 * functions can be called in any order.
 */
#include "desktop/workspace/kinds.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "base/text.h"
#include "desktop/workspace/resolve.h"

namespace lunso::workspace {

// The header's `extern` declarations, seen first, give these const arrays external linkage. Each
// size is written in both places and has to match the number of entries: too many entries fail to
// compile, while too few leave empty strings at the end, which `listed` would match with an empty
// extension.
const std::array<std::string_view, 31> kTextExtensions = {
    "md", "markdown", "txt", "csv", "py",  "pyw", "js",  "mjs", "cjs", "jsx",        "ts",
    "mts", "cts",     "tsx", "json", "jsonc", "sh", "bash", "zsh", "c", "h",          "cpp",
    "cc", "cxx",      "hpp", "hh",  "hxx", "cs",  "excalidraw", "html", "htm",
};

// Searched after the text table by `is_kept_text` and after the import table by `importable`, so
// an entry added here becomes kept text and importable at once.
const std::array<std::string_view, 230> kCodeExtensions = {
    "1c",     "abnf",   "ada",    "ado",    "adoc",   "ahk",     "arcade", "arm",    "armasm", "as",
    "autoit", "avrasm", "awk",    "axapta", "basic",  "bat",     "batch",  "bf",     "bind",   "bnf",
    "cal",    "capnp",  "ceylon", "clean",  "clj",    "cls",     "cmake",  "cmd",    "coffee", "coq",
    "cos",    "cr",     "crm",    "crmsh",  "cson",   "csp",     "css",    "d",      "dart",   "dcl",
    "delphi", "dfm",    "diff",   "django", "dns",    "do",      "dos",    "dpr",    "dts",    "dust",
    "ebnf",   "edn",    "elixir", "elm",    "erb",    "erl",     "erlang", "ex",     "exs",    "f90",
    "f95",    "fix",    "flix",   "fs",     "fsharp", "gams",    "gauss",  "gcode",  "glsl",   "gml",
    "gms",    "go",     "golang", "golo",   "gql",    "gradle",  "graph",  "groovy", "gss",    "haml",
    "haxe",   "hbs",    "hs",     "hsp",    "hx",     "hy",      "hylang", "i7",     "iced",   "icl",
    "ini",    "ino",    "irb",    "irpf90", "isbl",   "java",    "jinja",  "jsp",    "julia",  "k",
    "kdb",    "kotlin", "kt",     "ktm",    "kts",    "ktx",     "lasso",  "latex",  "ldif",   "leaf",
    "less",   "lisp",   "llvm",   "ls",     "lsl",    "lua",     "m",      "mak",    "make",   "matlab",
    "maxima", "mel",    "mips",   "mizar",  "mk",     "mkd",     "mkdown", "ml",     "mm",     "mma",
    "monkey", "moo",    "moon",   "n1ql",   "nginx",  "nim",     "nix",    "nixos",  "nsis",   "nt",
    "objc",   "ocaml",  "p21",    "pas",    "pascal", "patch",   "pcmk",   "pde",    "perl",   "pf",
    "pgsql",  "php",    "pl",     "pluto",  "pm",     "pony",    "pp",     "prolog", "proto",  "ps1",
    "puppet", "pwsh",   "pycon",  "q",      "qml",    "qt",      "r",      "rb",     "re",     "rib",
    "rs",     "rsl",    "ruby",   "rust",   "sas",    "scad",    "scala",  "scheme", "sci",    "scilab",
    "scm",    "scss",   "smali",  "sml",    "sqf",    "sql",     "st",     "stan",   "stata",  "step",
    "step21", "stp",    "sty",    "styl",   "stylus", "sv",      "svh",    "swift",  "tao",    "tap",
    "tcl",    "tex",    "thor",   "thrift", "tk",     "toml",    "tp",     "twig",   "v",      "vala",
    "vb",     "vbnet",  "vbs",    "vhdl",   "vim",    "wat",     "wl",     "wren",   "x86asm", "xl",
    "xml",    "xpath",  "xq",     "xqm",    "xquery", "yaml",    "yml",    "zep",    "zephir", "zone",
};

// `importable` does not consult `kTextExtensions`, so the text extensions are repeated here. One
// added only to the text table would be kept as text but refused for import.
const std::array<std::string_view, 62> kImportExtensions = {
    "md",   "markdown", "txt",  "pdf",  "html", "htm",  "mhtml", "mht",  "doc",  "docx", "odt",        "xls",
    "xlsx", "csv",      "ppt",  "pptx", "png",  "jpg",  "jpeg",  "gif",  "webp", "svg",  "bmp",        "excalidraw",
    "mp4",  "m4v",      "webm", "mov",  "mp3",  "m4a",  "aac",   "wav",  "ogg",  "oga",  "opus",       "flac",
    "vtt",  "srt",      "py",   "pyw",  "js",   "mjs",  "cjs",   "jsx",  "ts",   "mts",  "cts",        "tsx",
    "json", "jsonc",    "sh",   "bash", "zsh",  "c",    "h",     "cpp",  "cc",   "cxx",  "hpp",        "hh",
    "hxx",  "cs",
};

const std::array<std::string_view, 7> kImageExtensions = {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp"};
const std::array<std::string_view, 5> kReadableDocumentExtensions = {"docx", "xlsx", "pptx", "odt", "csv"};
// "odt" and "csv" are absent, so they can be read as documents but not written as documents.
const std::array<std::string_view, 3> kWritableDocumentExtensions = {"docx", "xlsx", "pptx"};
const std::array<std::string_view, 3> kLargeTextExtensions = {"excalidraw", "html", "htm"};

namespace {

// An exact linear search: "png" is found and "PNG" is not, so callers lowercase first. The tables
// need no sorting.
bool listed(std::span<const std::string_view> table, std::string_view ext) {
  return std::find(table.begin(), table.end(), ext) != table.end();
}

// The path's extension with its ASCII letters lowercased; none when there is none or it is
// not valid UTF-8.
std::optional<std::string> ascii_extension(std::string_view path) {
  auto ext = extension_of(path);
  if (!ext) return std::nullopt;
  return base::ascii_lower(*ext);
}

bool ascii_extension_in(std::string_view path, std::span<const std::string_view> table) {
  auto ext = ascii_extension(path);
  return ext && listed(table, *ext);
}

} // namespace

// The text is compared whole, so "MD" is found as "md", while ".md" or "a.md" would not be.
bool is_kept_text(std::string_view extension) {
  const std::string ext = base::ascii_lower(extension);
  return listed(kTextExtensions, ext) || listed(kCodeExtensions, ext);
}

bool importable(std::string_view path) {
  auto ext = extension_of(path);
  if (!ext) return false;
  // The full Unicode rules also turn some non-ASCII letters into ASCII ones. An extension written
  // as the Kelvin sign (U+212A) becomes "k", which the code table holds, so it is importable
  // although `is_kept_text` refuses it.
  const std::string lower = base::to_lower(*ext);
  return listed(kImportExtensions, lower) || listed(kCodeExtensions, lower);
}

bool is_image_path(std::string_view path) {
  auto ext = ascii_extension(path);
  return ext && !ext->empty() && listed(kImageExtensions, *ext);
}

bool is_readable_document(std::string_view path) { return ascii_extension_in(path, kReadableDocumentExtensions); }
bool is_writable_document(std::string_view path) { return ascii_extension_in(path, kWritableDocumentExtensions); }

// "pdf" is in the import table but in neither document table: `is_readable_document("a.pdf")` is
// false, and PDFs need this test of their own.
bool is_pdf_path(std::string_view path) {
  auto ext = ascii_extension(path);
  return ext && *ext == "pdf";
}

std::uint64_t text_limit(std::string_view path) {
  // For example "page.html" may have 52,428,800 bytes and "page.css" 2,097,152.
  return has_ext(path, kLargeTextExtensions) ? kLargeTextLimit : kTextLimit;
}

} // namespace lunso::workspace
