// The arguments every load client of bench/ starts with:
// <port> <clients> <seconds>.
#pragma once

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace kx::bench {

struct LoadOptions {
  unsigned short port = 0;  // on 127.0.0.1
  int clients = 0;          // simulated clients, each on a thread of its own
  int seconds = 0;          // measured time
};

// Reads the first three arguments; raises when there are fewer or clients
// or seconds is not positive.
inline LoadOptions ParseLoadOptions(const std::vector<std::string>& args) {
  if (args.size() < 3) throw std::invalid_argument("too few arguments");
  LoadOptions options;
  options.port = static_cast<unsigned short>(std::stoi(args[0]));
  options.clients = std::stoi(args[1]);
  options.seconds = std::stoi(args[2]);
  if (options.clients < 1 || options.seconds < 1) throw std::invalid_argument("clients and seconds must be positive");
  return options;
}

// A bench program's main around its work: the options `parse` makes of the
// command line, then `run` with them. A bad command line prints its error,
// and the usage when there is one, and gives 2; an error `run` raises is
// printed and gives 1.
template <typename Parse, typename Run>
int RunProgram(const char* name, const char* usage, int argc, char** argv, Parse parse, Run run) {
  decltype(parse(argc, argv)) options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", name, error.what());
    if (*usage) std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    return 2;
  }
  try {
    return run(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", name, error.what());
    return 1;
  }
}

}  // namespace kx::bench
