// page_files.h - the web terminal page's files, built into the program: each
// file's path on the web port, its content type, and its bytes as they are
// and gzipped.
#pragma once

#include <span>
#include <string_view>

namespace web {

struct PageFile {
  std::string_view path;          // "/index.html"
  std::string_view content_type;  // for the Content-Type header
  std::string_view body;
  std::string_view gzipped;  // body in gzip form
};

// Every file of the page.
std::span<const PageFile> page_files();

// The file at a request's path ("/" is "/index.html"); nullptr when the page
// has none.
const PageFile* find_page_file(std::string_view path);

}  // namespace web
