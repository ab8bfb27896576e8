// page_files.cpp - looking up the embedded page files.
#include "web/page_files.h"

namespace web {

const PageFile* find_page_file(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const PageFile& file : page_files()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

size_t page_size(bool gzipped) {
  size_t total = 0;
  for (const PageFile& file : page_files()) total += gzipped ? file.gzipped.size() : file.body.size();
  return total;
}

}  // namespace web
