// files.h - a file's whole content as a test reads it back.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tv {

// The bytes of the file as they are; "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tv
