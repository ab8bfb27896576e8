// files.h - creating a default file in a data directory that other
// processes (door nodes, the nightly run) may be reading or creating at the
// same moment.
#pragma once

#include <filesystem>
#include <string_view>

namespace server {

// Creates path holding bytes, unless it exists. The file appears whole or
// not at all: it is written under a temporary name and linked into place,
// so a reader never sees half of it and an existing file is never
// overwritten. Returns false when path existed; throws
// std::filesystem::filesystem_error when it cannot be written.
bool create_file_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace server
