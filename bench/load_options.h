// The arguments every load client of bench/ starts with:
// <port> <clients> <seconds>.
#pragma once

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

}  // namespace kx::bench
