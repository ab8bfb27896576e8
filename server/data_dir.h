// data_dir.h - what every front end (the telnet host, the door, the
// console, the sysop's commands) starts from: the data directory with its
// default files, and the module library.
#pragma once

#include <cstddef>
#include <string>

// A default file of a data directory, as built into the program from
// messages/. The table ends with a null name.
struct DefaultFile {
  const char* name;
  const unsigned char* bytes;
  size_t size;
};
extern const DefaultFile DEFAULT_FILES[];

// The data directory as an absolute path, made once at the start of a
// command: the Runtime works inside the directory, so a relative path
// given on the command line would name another place afterwards.
std::string resolved_data_dir(const std::string& data_dir);

// The data directory ready for use: created, with the default message,
// description and settings files copied in when missing.
void prepare_data_dir(const std::string& data_dir);
// Path of the module library: beside the tarnvale program, or where it is
// installed (PREFIX/lib/tarnvale beside PREFIX/bin).
std::string module_library_path();
