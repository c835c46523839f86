// The page's files as built into the executable (cmake/EmbedPage.cmake generates the table), looked
// up by their path in the page's address space.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace ovl::shell {

struct PageFile {
  std::string_view Path;  // "/index.html", "/assets/app.js"
  std::string_view MimeType;
  std::string_view Bytes;
};

// The window shows the page under a scheme of its own, from one host: "ovl://app/index.html".
inline constexpr const char* kPageScheme = "ovl";
inline constexpr const char* kPageHost = "app";

// Whether uri addresses the page's own files in the window: the only page the window shows, and the
// only one whose messages it takes.
bool IsPageURI(std::string_view uri);

// What the page may load, sent with its files by every shell ('self' is the window's ovl: page or the
// loopback shell's origin): its own script, styles and fonts, pictures also as data (the heads) and from
// the web (the news), and no frames, plug-ins, workers or form posts.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: http: https:; "
    "font-src 'self'; connect-src 'self'; media-src 'none'; object-src 'none'; frame-src 'none'; "
    "worker-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The embedded files, sorted by path.
std::span<const PageFile> PageFiles();

// The file at path; "" and "/" mean "/index.html", and the leading slash may be left out. Null for
// anything else.
const PageFile* FindPageFile(std::string_view path);

// The media type of a page file by its extension (ignoring case); "application/octet-stream" for
// an unknown one.
constexpr std::string_view MimeTypeFor(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  auto ext = name.substr(dot + 1);
  auto is = [ext](std::string_view want) {
    if (ext.size() != want.size()) return false;
    for (size_t i = 0; i < ext.size(); ++i) {
      char c = ext[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want[i]) return false;
    }
    return true;
  };
  constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [e, type] : types)
    if (is(e)) return type;
  return "application/octet-stream";
}

}  // namespace ovl::shell
