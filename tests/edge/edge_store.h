// A store with tenants, their access rules, the host whitelist and DID
// routes written as rows, for the edge writers to read.
#pragma once

#include <string>
#include <vector>

#include "core/uuid.h"
#include "store/store_fixture.h"

namespace kx::test {

class EdgeStoreTest : public StoreTest {
 protected:
  // A tenant row with a name and an IPv4 address (empty for none).
  std::string AddTenant(const std::string& name, const std::string& address) {
    std::string id = AddContainer(name, "");
    db_.begin([&](Tx& tx) { tx.exec("update containers set ip4_address = ? where uuid = ?", {address, id}); });
    return id;
  }

  // A whitelist entry of the tenant letting the address reach the named
  // built-in services ("SSH", "SIP", "AMI", "Web").
  void Allow(const std::string& container, const std::string& address, const std::vector<std::string>& services) {
    std::string entry = CreateUUID();
    db_.begin([&](Tx& tx) {
      tx.exec("insert into container_whitelists (uuid, container, description, address) values (?,?,?,?)",
              {entry, container, "", address});
      for (const std::string& service : services) {
        tx.exec("insert into whitelist_service_mappings (whitelist, service) "
                "select ?, uuid from whitelist_services where name = ? and builtin = 1",
                {entry, service});
      }
    });
  }

  void Map(const std::string& container, int external_port, int internal_port) {
    db_.begin([&](Tx& tx) {
      tx.exec("insert into network_mappings (container, external_port, internal_port) values (?,?,?)",
              {container, external_port, internal_port});
    });
  }

  void AddHostService(const std::string& address, bool ssh, bool web) {
    db_.begin([&](Tx& tx) {
      tx.exec("insert into host_services (description, address, ssh, http, https) values (?,?,?,?,?)",
              {"", address, ssh, web, web});
    });
  }

  void AddRoute(const std::string& container, const std::string& pattern) {
    db_.begin([&](Tx& tx) { tx.exec("insert into did_routing (uuid, pattern) values (?,?)", {container, pattern}); });
  }
};

}  // namespace kx::test
