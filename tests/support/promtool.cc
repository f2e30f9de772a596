/*
 * Runs promtool through the shell in a scratch directory, with files for its input and output, and
 * gives back the exit status and text.
 */
#include "support/promtool.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace kx::test {

std::optional<PromtoolResult> RunPromtool(const std::string& command, const std::string& input) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  TempDir scratch;
  WriteTestFile(scratch / "input", input);
  // The command stands unquoted so that the shell splits it into promtool's arguments.
  std::string line = "cd '" + scratch.Path().string() + "' && promtool " + command + " <input >output 2>&1";
  int raw = std::system(line.c_str());
  PromtoolResult result;
  // A shell ended by a signal has no exit status and gives -1.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream output(scratch / "output");
  std::stringstream text;
  text << output.rdbuf();
  result.output = text.str();
  return result;
}

}  // namespace kx::test
