// data_dir.cpp - the data directory's default files and the module library.
#include "server/data_dir.h"

#include "server/files.h"
#include "server/settings.h"

#include <filesystem>
#include <string_view>
#include <system_error>

// Works on the text of the path alone: "/srv/bbs/../tarn" becomes "/srv/tarn", the directory need
// not exist, and symbolic links are not resolved.
std::string resolved_data_dir(const std::string& data_dir) {
  return std::filesystem::absolute(data_dir).lexically_normal().string();
}

void prepare_data_dir(const std::string& data_dir) {
  const std::filesystem::path dir(data_dir);
  std::filesystem::create_directories(dir);
  for (const DefaultFile* file = DEFAULT_FILES; file->name != nullptr; ++file) {
    server::create_file_whole(dir / file->name,
                              std::string_view(reinterpret_cast<const char*>(file->bytes), file->size));
  }
  server::create_file_whole(dir / server::SETTINGS_FILE_NAME, server::default_settings_text());
}

std::string module_library_path() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "quarnell.so";
  // Beside the program in the build tree; installed, in the library
  // directory of its own (bin/../lib/tarnvale).
  const std::filesystem::path beside = program.parent_path() / "quarnell.so";
  // For /usr/bin/tarnvale the two parent_path steps give /usr, to which the library directory is
  // added.
  const std::filesystem::path installed = program.parent_path().parent_path() / TARNVALE_INSTALL_LIBDIR / "quarnell.so";
  // The copy beside the program wins when both exist, and its path is also the answer when neither
  // does, so the result does not prove that the file is there.
  if (!std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error)) return installed.string();
  return beside.string();
}
