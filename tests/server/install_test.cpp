// install_test.cpp - `make install` into a staging directory (DESTDIR):
// the program, the host library and the module in their places, the
// default files, a systemd unit that runs the installed program as its own
// user on its state directory; and the installed program finds its module.
#include "testkit/files.h"
#include "testkit/program.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string binary_dir() { return tv::binary_dir().string(); }
using tv::read_file;

// Runs a shell command line; its exit status.
int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Install, StagedFilesRunAsAService) {
  std::string pattern = (fs::temp_directory_path() / "tarnvale-install-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path stage = pattern;
  ASSERT_EQ(shell("DESTDIR='" + stage.string() + "' cmake --install '" + binary_dir() + "' --prefix /opt/tv >'" +
                  (stage / "log").string() + "' 2>&1"),
            0)
      << read_file(stage / "log");
  const fs::path root = stage / "opt/tv";
  const fs::path program = root / "bin/tarnvale";
  EXPECT_TRUE(fs::exists(program));
  bool module_found = false;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / "lib")) {
    if (e.path().filename() == "quarnell.so") {
      module_found = true;
      EXPECT_TRUE(fs::exists(e.path().parent_path() / "libtvhost.so")) << e.path();
    }
  }
  EXPECT_TRUE(module_found);
  EXPECT_TRUE(fs::exists(root / "share/tarnvale/quarnell.mcv"));
  EXPECT_TRUE(fs::exists(root / "share/tarnvale/QUARNELL.MDF"));
  EXPECT_TRUE(fs::exists(root / "lib/sysusers.d/tarnvale.conf"));

  const std::string unit = read_file(root / "lib/systemd/system/tarnvale.service");
  for (const char* line :
       {"User=tarnvale\n", "StateDirectory=tarnvale\n", "ExecStart=/opt/tv/bin/tarnvale serve --data-dir %S/tarnvale\n",
        "Restart=on-failure\n", "KillSignal=SIGTERM\n", "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
        "ProtectHome=yes\n", "PrivateTmp=yes\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }

  // Moved away from the build tree, the program still finds its module and
  // library and makes a data directory of the default files.
  const fs::path data = stage / "data";
  EXPECT_EQ(shell("'" + program.string() + "' nightly --date 2026-12-24 --data-dir '" + data.string() + "' >'" +
                  (stage / "out").string() + "' 2>&1"),
            0)
      << read_file(stage / "out");
  EXPECT_EQ(read_file(stage / "out"), "Nothing to do today.\n");
  EXPECT_TRUE(fs::exists(data / "quarnell.mcv"));
  fs::remove_all(stage);
}

}  // namespace
