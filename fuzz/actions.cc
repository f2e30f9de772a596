// The WebSocket actions as the manager dispatches them for a logged-in
// client: an input whose first byte is "r" is the rest sent by the
// reseller "fuzzreseller", any other input is the rest sent by the system
// owner "admin". Every action of the daemon's table is covered but
// "logout" (see world.h): the tenant actions run their tasks in phony mode
// before the next input, "update-settings" leaves its confirmation timer
// running, and the few actions that start programs find none to start.
//
// Checks beyond the sanitizers: every message to either client is a JSON
// object, and every request gets its answer before the next.
#include <cstddef>
#include <cstdint>
#include <string>

#include "world.h"

namespace {

using kx::Json;
using kx::fuzz::World;

// An answer said "pending": a task may be queued.
bool AnyPending(const std::vector<std::string>& replies) {
  for (const std::string& reply : replies) {
    if (Json::parse(reply).value("status", "") == "pending") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World& world = World::Get();
  static std::shared_ptr<kx::fuzz::Client> admin = world.LogIn("admin", World::kAdminPassword);
  static std::shared_ptr<kx::fuzz::Client> reseller = world.LogIn(World::kReseller, World::kResellerPassword);
  if (size == 0) return 0;
  kx::fuzz::Client& client = data[0] == 'r' ? *reseller : *admin;
  std::vector<std::string> replies = client.Exchange(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (AnyPending(replies)) world.DrainTasks();
  return 0;
}
