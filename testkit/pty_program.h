// pty_program.h - a program run on a pseudo-terminal whose screen is a
// libvterm UTF-8 terminal, for tests that drive a real client (ssh): what
// it shows is read back as text, keys are typed into it, its window can be
// resized, and it answers the program's terminal queries itself. Every
// wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace tv {

class PtyProgram {
 public:
  // Starts argv[0] (looked up in PATH) on a new pty of the size, with the
  // environment variables added to the test's own.
  PtyProgram(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
             int columns = 80, int rows = 24);
  ~PtyProgram();  // the program is killed if still running
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  // Moves what the program wrote to the screen, waiting at most wait.
  void pump(std::chrono::milliseconds wait);
  // Waits (at most limit) until the screen shows the text.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(15));
  bool shows(std::string_view text) const { return screen().find(text) != std::string::npos; }
  // The screen, one line a row, as UTF-8.
  std::string screen() const { return rows(1, rows_); }
  // Rows first..last (from 1), columns from..to (from 1), one line a row.
  std::string rows(int first, int last, int from_column = 1, int to_column = 0) const;
  // Everything the program wrote, as it came.
  const std::string& output() const { return output_; }

  void type(std::string_view keys);
  void resize(int columns, int rows);
  // Whether the program ended within the limit; *status as waitpid gives it.
  bool wait_exit(int* status, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int rows_, columns_;
  VTerm* vt_;
  VTermScreen* screen_;
  std::string output_;
};

}  // namespace tv
