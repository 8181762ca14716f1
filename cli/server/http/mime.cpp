/*
 * Picks a content type in two independent ways: from a file name's extension, or by sniffing the
 * first bytes of the content. The extension lookup returns an empty view when it finds nothing,
 * while sniffing always gives an answer, falling back to plain text or octet-stream. Sniffing
 * tries HTML tags, the XML prolog, the signature table and the MP4 check in that order, and the
 * first match wins. The tables are constant, and the returned views point at string literals.
 */
#include "cli/server/http/mime.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "cli/server/http/context_state.h"

namespace morla::http {
namespace {

struct ExtType {
  // Keeps its leading dot, because TypeByExtension cuts the name at the dot and compares from
  // there.
  std::string_view ext;
  std::string_view type;
};

constexpr ExtType kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// A signature that must match at the start of the data; `mask` bytes are
// ANDed with the data first (0xFF: exact).
struct Magic {
  std::string_view pattern;
  // If set, it must be as long as the pattern, since MatchMagic indexes both with the same
  // position.
  std::string_view mask;  // empty: exact
  std::string_view type;
};

using namespace std::string_view_literals;

// The sv suffix keeps embedded zero bytes, where converting a plain literal would stop at the
// first one. Some literals are split because an A straight after \x00 would be read as another hex
// digit.
const Magic kMagic[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    {"\x52\x61\x72\x20\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"\x52\x61\x72\x21\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    {"\x00\x61\x73\x6D"sv, {}, "application/wasm"},
};

// Tags that mark HTML when they open the content (after white space), compared
// without letter case and followed by a space or '>'.
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool IsWhite(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

// A zero mask byte over a zero pattern byte accepts any data, so the RIFF rows ignore bytes 4 to
// 7.
bool MatchMagic(std::string_view data, const Magic& m) {
  if (data.size() < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    if (!m.mask.empty()) d &= static_cast<unsigned char>(m.mask[i]);
    if (d != static_cast<unsigned char>(m.pattern[i])) return false;
  }
  return true;
}

bool MatchHtml(std::string_view data, std::string_view tag) {
  // The extra byte is the one read after the tag.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing 0x20 turns 'a' (0x61) into 'A' (0x41). Only letters get this: the '1' of "<H1"
    // would become 0x11 and never match.
    if (t >= 'A' && t <= 'Z') d &= 0xDF;  // upper-case the data byte
    if (d != t) return false;
  }
  // Without this check "<B" would also match "<bar>".
  unsigned char next = static_cast<unsigned char>(data[tag.size()]);
  return next == ' ' || next == '>';
}

// Reads the first four bytes as a big-endian box size and looks for a brand starting with "mp4"
// inside that box. A size of 24 checks offsets 8, 16 and 20.
bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box =
      (static_cast<unsigned char>(data[0]) << 24) | (static_cast<unsigned char>(data[1]) << 16) |
      (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
  // Keeps every later substr within the data. As the caller passes at most 512 bytes, a larger box
  // is not recognised.
  if (box % 4 != 0 || data.size() < box) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has its dot at 2 and slash
  // at 4, so no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string_view ext = name.substr(dot);
  for (const ExtType& t : kTypes) {
    if (EqualsFold(t.ext, ext)) return t.type;
  }
  return {};
}

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);

  // White space is skipped only for the markup checks; signatures must match at the very first
  // byte, so they use data.
  std::string_view text = data;
  while (!text.empty() && IsWhite(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  for (std::string_view tag : kHtmlTags) {
    if (MatchHtml(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (const Magic& m : kMagic) {
    if (MatchMagic(data, m)) return m.type;
  }
  if (IsMP4(data)) return "video/mp4";

  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes
    // from 0x80 up, which lets UTF-8 through.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  // Empty content also ends here, as no check above matches it.
  return "text/plain; charset=utf-8";
}

}  // namespace morla::http
