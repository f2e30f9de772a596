// The documentation against the code: every action either protocol serves
// has its section in the reference, with a request example, and the
// reference has no section for an action nobody serves; every KX_SERVER_
// variable the sources read is on every page that lists the environment.
// The action tables come from the code itself, never from a copied list.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "actions/action_table.h"
#include "api/dispatcher.h"
#include "core/system.h"
#include "core/util.h"
#include "edge/apache.h"
#include "edge/firewall.h"
#include "edge/kamailio.h"
#include "lxd/apps.h"
#include "lxd/lxc.h"
#include "protocol/manager.h"
#include "store/containers.h"
#include "store/db.h"
#include "store/logins.h"
#include "tasks/tasks.h"
#include "tenants/did_routing.h"
#include "tenants/tenants.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = KX_SOURCE_DIR;

// The pages that list every KX_SERVER_ variable, relative to the source.
const std::vector<std::string> kEnvironmentPages = {
    "docs/configuration.md",
    "packaging/man/kx-server.8",
};

std::string Page(const std::string& relative) { return ReadBinFile((kSource / relative).string()); }

// A reference page's action sections: a line "### `name`" and the text up
// to the next heading of level 2 or 3.
std::map<std::string, std::string> ActionSections(const std::string& page) {
  static const std::regex heading(R"(### `([^`]+)`[ \t]*)");
  std::map<std::string, std::string> sections;
  std::string* open = nullptr;
  for (const std::string& line : Explode(page, "\n")) {
    std::smatch match;
    if (std::regex_match(line, match, heading)) {
      open = &sections[match[1].str()];
    } else if (line.starts_with("## ") || line.starts_with("### ")) {
      open = nullptr;
    } else if (open) {
      open->append(line).append("\n");
    }
  }
  return sections;
}

// Fails for each served action without its section and request example,
// and for each section of an action that is not served.
void ExpectDocumented(const std::set<std::string>& served, const std::string& page_name) {
  std::map<std::string, std::string> sections = ActionSections(Page(page_name));
  for (const std::string& action : served) {
    auto section = sections.find(action);
    if (section == sections.end()) {
      ADD_FAILURE() << "action \"" << action << "\" has no section in " << page_name << ": add a heading ### `"
                    << action << "` with its request and answer";
      continue;
    }
    std::string request = "\"action\":\"" + action + "\"";
    EXPECT_NE(section->second.find(request), std::string::npos)
        << "the section of \"" << action << "\" in " << page_name << " has no request example holding " << request;
  }
  for (const auto& [name, text] : sections) {
    EXPECT_TRUE(served.contains(name)) << page_name << " documents \"" << name
                                       << "\", which the action table lacks: remove its section";
  }
}

// The WebSocket groups wired as the daemon wires them; nothing here runs.
class WebSocketTable {
 public:
  std::set<std::string> Names() {
    std::set<std::string> names{Manager::kConfirmChanges};
    for (const auto& [name, handler] : ActionTable(actions_, admin_actions_, did_actions_)) names.insert(name);
    return names;
  }

 private:
  class NoCapacity : public HostCapacity {
    int Processors() const override { return 0; }
    int64_t MemoryKilobytes() const override { return 0; }
    int64_t DiskBytes() const override { return 0; }
  };
  Config config_{"docs", false, true};
  Host host_{"/nonexistent/kx-docs-root"};
  DB db_{config_, ":memory:"};
  Util util_{config_, host_};
  System system_{util_, host_};
  LXC lxc_{config_, util_, host_};
  Apps apps_;
  Apache apache_{config_, util_, host_, db_, apps_, system_};
  Firewall firewall_{config_, util_, host_, db_};
  Kamailio kamailio_{config_, util_, host_, db_, lxc_};
  NoCapacity capacity_;
  PasswordLogins logins_{db_};
  Tasks tasks_{config_, [](std::string_view, const std::string&, const Json&) {}};
  Tenants tenants_{db_, tasks_, host_, lxc_, apache_, firewall_, kamailio_, apps_, capacity_,
                   [](std::string_view, const std::string&, const Json&) {}};
  Actions actions_{host_, db_, logins_, tasks_, tenants_, apps_, "docs"};
  AdminActions admin_actions_{db_, system_, lxc_, firewall_, apache_, tasks_};
  DidRouting did_routing_{db_, kamailio_};
  DidActions did_actions_{did_routing_};
};

TEST(ReferenceTest, EveryWebSocketActionHasItsSection) {
  WebSocketTable table;
  std::set<std::string> served = table.Names();
  ASSERT_TRUE(served.contains("authenticate") && served.contains("resellers") && served.contains("did-routing"));
  ExpectDocumented(served, "docs/websocket.md");
}

TEST(ReferenceTest, EveryApiActionHasItsSection) {
  std::vector<std::string> actions = Api::Actions();
  ASSERT_FALSE(actions.empty());
  ExpectDocumented({actions.begin(), actions.end()}, "docs/api.md");
}

// Every KX_SERVER_ name in the sources, with the first file that has it.
std::map<std::string, std::string> EnvironmentNames() {
  static const std::regex name(R"(KX_SERVER_[A-Z0-9_]+)");
  std::map<std::string, std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(kSource / "src")) {
    if (!entry.is_regular_file()) continue;
    std::string text = ReadBinFile(entry.path().string());
    for (auto match = std::sregex_iterator(text.begin(), text.end(), name); match != std::sregex_iterator(); ++match) {
      names.emplace(match->str(), fs::relative(entry.path(), kSource).string());
    }
  }
  return names;
}

TEST(ReferenceTest, EveryEnvironmentVariableIsDocumented) {
  std::map<std::string, std::string> names = EnvironmentNames();
  ASSERT_TRUE(names.contains("KX_SERVER_LISTEN")) << "the scan of the sources found nothing";
  static const std::regex documented(R"(KX_SERVER_[A-Z0-9_]+)");
  for (const std::string& page_name : kEnvironmentPages) {
    std::string page = Page(page_name);
    std::set<std::string> on_page;
    for (auto match = std::sregex_iterator(page.begin(), page.end(), documented); match != std::sregex_iterator();
         ++match) {
      on_page.insert(match->str());
    }
    for (const auto& [variable, file] : names) {
      EXPECT_TRUE(on_page.contains(variable)) << variable << " is read in " << file << " but missing from "
                                              << page_name << ": add it with its default and meaning";
    }
  }
}

}  // namespace
}  // namespace kx
