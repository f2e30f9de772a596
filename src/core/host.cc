/*
 * Settles where host paths, the listener and the database are found, from arguments or the
 * environment, and then places each absolute path under the chosen root.
 */
#include "core/host.h"

#include <cstdlib>

namespace kx {

namespace {

std::string EnvironmentOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

}  // namespace

// Trailing slashes go because Path appends text that begins with one: "/srv/" and "/etc" join as
// "/srv/etc", and "/" becomes empty.
Host::Host(std::string root, std::string listen, std::string mysql)
    : root_(std::move(root)), listen_(std::move(listen)), mysql_(std::move(mysql)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

Host Host::FromEnvironment() {
  return Host(EnvironmentOr("KX_SERVER_ROOT", ""), EnvironmentOr("KX_SERVER_LISTEN", kDefaultListen),
              EnvironmentOr("KX_SERVER_MYSQL", kDefaultMysql));
}

std::string Host::Path(std::string_view host_path) const {
  if (host_path.empty() || host_path.front() != '/') return std::string(host_path);
  return root_ + std::string(host_path);
}

}  // namespace kx
