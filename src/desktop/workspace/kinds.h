#pragma once
// File kinds, decided by the extension alone: which files are kept and edited as text, which
// may be imported, which are images, which are read and written as office documents or PDFs,
// and how large a text file may be. The contents of a file are never looked at.
#include <array>
#include <cstdint>
#include <string_view>

namespace lunso::workspace {

// Lowercase extensions without their leading ".".
extern const std::array<std::string_view, 31> kTextExtensions;
extern const std::array<std::string_view, 230> kCodeExtensions;
extern const std::array<std::string_view, 62> kImportExtensions;
extern const std::array<std::string_view, 7> kImageExtensions;
extern const std::array<std::string_view, 5> kReadableDocumentExtensions;  // docx xlsx pptx odt csv
extern const std::array<std::string_view, 3> kWritableDocumentExtensions;  // docx xlsx pptx
extern const std::array<std::string_view, 3> kLargeTextExtensions;         // excalidraw html htm

inline constexpr std::uint64_t kTextLimit = 2'097'152;        // 2 MiB
inline constexpr std::uint64_t kLargeTextLimit = 52'428'800;  // 50 MiB
inline constexpr std::uint64_t kDocumentLimit = 52'428'800;   // 50 MiB
inline constexpr std::uint64_t kPdfLimit = 314'572'800;       // 300 MiB
inline constexpr std::uint64_t kImageLimit = 10'485'760;      // 10 MiB

// An extension text (already taken from a path), ASCII letters lowercased, is in the text or
// the code table.
bool is_kept_text(std::string_view extension);

// The path's extension, lowercased by the full Unicode rules, is in the import or code table.
bool importable(std::string_view path);

// The path's non-empty extension, ASCII letters lowercased, is one of the seven image kinds.
bool is_image_path(std::string_view path);

// The path's extension, ASCII letters lowercased, names a document that may be read
// (docx, xlsx, pptx, odt, csv), one that may be written (docx, xlsx, pptx), or a PDF.
bool is_readable_document(std::string_view path);
bool is_writable_document(std::string_view path);
bool is_pdf_path(std::string_view path);

// The largest text file of this path, in bytes: 50 MiB for drawings and web pages, else 2 MiB.
std::uint64_t text_limit(std::string_view path);

} // namespace lunso::workspace
