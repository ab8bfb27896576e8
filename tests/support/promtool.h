// promtool.h - the Prometheus project's own checker of the metrics text
// format (`promtool check metrics`, Debian's prometheus package), for tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tv {

struct PromtoolVerdict {
  bool ran = false;    // promtool was found and run
  bool ok = false;     // it found nothing wrong
  std::string output;  // what it said
};

// Runs `promtool check metrics` on the text; ran is false when there is
// no promtool on PATH.
inline PromtoolVerdict promtool_check(const std::string& text) {
  PromtoolVerdict verdict;
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return verdict;
  char path[] = "/tmp/tarnvale-metrics-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return verdict;
  FILE* file = fdopen(fd, "w");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  std::string command = "promtool check metrics < " + std::string(path) + " 2>&1";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) verdict.output.append(buffer, n);
    int status = pclose(pipe);
    verdict.ran = true;
    verdict.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::remove(path);
  return verdict;
}

}  // namespace tv
