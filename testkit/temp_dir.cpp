// temp_dir.cpp - the test's own temporary directory.
#include "testkit/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace tv {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the random characters over the six X's in the string's own buffer, so path_ can
  // be taken from pattern only after it succeeds.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  if (keep_) return;
  std::error_code ignored;
  // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tv
