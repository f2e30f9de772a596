// A program run to its end with both outputs and the exit status kept apart.
// The host commands of this backend need more than the raising runner of
// Util gives: some failures are judged by their standard-error text, one
// reports standard output too, and one reports only the exit status.
#pragma once

#include <string>
#include <vector>

#include "core/host.h"

namespace kx {

struct process_result {
  bool started = false;  // false: the program could not be started at all
  std::string start_failure;  // why it could not start
  int exit_status = 0;  // the status, or 128 plus the signal that ended it
  std::string out;
  std::string err;

  bool Succeeded() const { return started && exit_status == 0; }
  // The runner's own failure text: "exit status N", or the start failure.
  std::string PlainFailure() const;
};

// Runs the program (an absolute path is a host path, see Host; a bare name
// is found through PATH) with the arguments, no shell, empty standard input,
// and waits for it without a time-out. Never raises.
process_result RunProcess(const Host& host, const std::string& program, const std::vector<std::string>& args);

}  // namespace kx
