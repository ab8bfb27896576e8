// temp_dir.h - a directory of a test's own below the system's temporary
// directory, removed with everything in it when the object goes.
//
//   tv::TempDir dir;                       // /tmp/tarnvale-test-XXXXXX
//   write(dir.path() / "quarnell.mcv", ...);
#pragma once

#include <filesystem>
#include <string_view>

namespace tv {

class TempDir {
 public:
  // A new, empty directory named prefix followed by six random characters;
  // throws std::runtime_error when none can be made.
  explicit TempDir(std::string_view prefix = "tarnvale-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Leaves the directory in place when the object goes (to look at what a
  // failed test left).
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace tv
