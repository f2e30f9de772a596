// kx-server: the multi-tenant PBX host daemon, and its reset-password command.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "api/dispatcher.h"
#include "cmd/reset_password.h"
#include "core/config.h"
#include "core/host.h"
#include "core/log.h"
#include "core/reset_token.h"
#include "protocol/manager.h"
#include "protocol/store_accounts.h"
#include "protocol/ws.h"
#include "store/db.h"
#include "tasks/tasks.h"

namespace {

int RunDaemon(const std::vector<std::string>& args) {
  kx::Host host = kx::Host::FromEnvironment();
  kx::Config config;
  config.Init(kx::BuildVersion(), kx::BuildDebugSwitch(), args);
  kx::Logf("Version: {}", config.Version());

  kx::DB db(config, kx::DatabaseFileArgument(args));
  db.Init(host);

  kx::StoreAccounts accounts(db);
  kx::Manager manager(config, accounts);
  kx::Tasks tasks(config, [&manager](std::string_view event, const std::string& user_id, const kx::Json& payload) {
    manager.NotifyUserAndSystemOwners(event, user_id, payload);
  });
  kx::Actions actions(host, db, tasks, kx::LoadOrCreateResetToken(host));
  manager.Init(actions.Handlers());
  tasks.Init();

  kx::Api api(config);
  kx::WS ws(config, manager, [&api](const kx::HttpRequest& request, const std::string& peer) {
    return api.Handle(request, peer);
  });
  ws.Listen(host.Listen());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "reset-password") {
    if (args.size() < 2) return 0;
    try {
      return kx::RunResetPassword(kx::Host::FromEnvironment(), args[1]);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return 1;
    }
  }
  try {
    return RunDaemon(args);
  } catch (const std::exception& error) {
    kx::LogLine(error.what());
    // The daemon never stops by itself, so its threads need no orderly end.
    std::_Exit(1);
  }
}
