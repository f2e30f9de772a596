// The host's Apache as the public entrance to the tenants' web interfaces:
// one site per container (HTTP redirected to HTTPS, HTTPS proxied to the
// container, its WebSocket endpoint included) and a file with the host's own
// web whitelist. Files are named after the container's name, so a rename
// removes the old site and writes a new one. Nothing here reloads Apache by
// itself: callers end their changes with Apply.
//
// Every operation does nothing in phony mode.
#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "core/host.h"
#include "core/metrics.h"
#include "core/system.h"
#include "core/util.h"
#include "lxd/apps.h"
#include "store/containers.h"
#include "store/db.h"

namespace kx {

// The content of one container's site.
struct container_vhost {
  std::string server_name;  // the host's fully qualified name
  std::string container_name;
  std::string container_address;
  std::vector<std::string> whitelist;  // allowed addresses; empty: no restriction
  std::vector<std::string> blacklist;  // refused addresses
  bool closed = false;                 // admits nobody, whatever the lists say

  // The site file's text.
  std::string String() const;
};

class Apache {
 public:
  static constexpr const char* kHostWhitelistFile = "/etc/apache2/includes/000-vorn-whitelist.conf";
  static constexpr const char* kIncludesDirectory = "/etc/apache2/includes";

  // All must outlive the Apache.
  Apache(const Config& config, const Util& util, const Host& host, DB& db, const Apps& apps, const System& system)
      : config_(config), util_(util), host_(host), db_(db), apps_(apps), system_(system) {}

  // Writes and enables the site of the stored container (see
  // generate_vhost); an unknown id does nothing.
  void GenerateVirtualHost(const std::string& container_id) const;
  // Writes and enables the site of every stored container.
  void GenerateVirtualHosts() const;
  // The writer behind both: the container's web addresses (followed by the
  // host's when there are any; nobody restricted when one of them is
  // 0.0.0.0 or 0.0.0.0/0) become the site's access list. An adopted
  // container's site admits the host's web addresses alone, and nobody
  // when there are none. A container
  // without an IPv4 address gets no enabled site (its link goes) until it
  // has one. Raises for a container name that is not a plain one, before
  // writing anything.
  void generate_vhost(const std::string& host_name, const Container& container,
                      const std::vector<std::string>& host_web_addresses) const;

  // (Re)creates the site's link in sites-enabled.
  void EnableContainer(const std::string& name) const;
  // Removes that link; a missing link is no error.
  void DisableContainer(const std::string& name) const;
  // Removes the link and the site file; missing ones are no error.
  void RemoveContainer(const std::string& name) const;

  // Writes the host's web whitelist file, or removes it when no host
  // whitelist entry allows the web front end.
  void GenerateHostWhitelist() const;

  // Reloads Apache; a failure raises.
  void Apply() const;

  // The site file and its enabling link, as host paths.
  static std::string config_filename(const std::string& name);
  static std::string symlink_filename(const std::string& name);

  // kx_sites_reloads_total and kx_sites_reload_failures_total: Apache
  // reloads, each taking every site written before it (phony mode reloads
  // nothing).
  MetricFamilies Metrics() const { return {&reloads_, &failures_}; }

 private:
  // The addresses of the host whitelist that may reach the web front end.
  std::vector<std::string> host_web_addresses() const;

  const Config& config_;
  const Util& util_;
  const Host& host_;
  DB& db_;
  const Apps& apps_;
  const System& system_;
  const MetricFamily reloads_{"kx_sites_reloads_total", "Apache reloads tried, for the tenants' sites.",
                              MetricFamily::Type::counter};
  const MetricFamily failures_{"kx_sites_reload_failures_total", "Apache reloads that failed.",
                               MetricFamily::Type::counter};
};

}  // namespace kx
