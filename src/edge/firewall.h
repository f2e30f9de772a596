// The host's IPv4 firewall for the tenants: DNAT of forwarded service ports
// from the external interface to the containers, and a filter chain per
// container that lets only whitelisted sources reach whitelisted ports.
//
// Nothing is kept between calls. Every Apply reads the kernel's whole rule
// set, drops what an earlier Apply generated (every line mentioning "kx-nat"
// or "kx-forward"), adds rules freshly generated from the store, loads the
// result in one step and saves it for boot. Rules of the operator's own
// survive in their places.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/host.h"
#include "core/json.h"
#include "core/metrics.h"
#include "core/util.h"
#include "store/access.h"
#include "store/db.h"

namespace kx {

// One host network interface offered for the external-interface setting.
struct IfaceInfo {
  std::string Name;
  // IPv4 addresses in CIDR form, joined with "," inside "(" and ")"; "()"
  // when there are none.
  std::string Addresses;
};

Json ToJson(const IfaceInfo& info);

// One interface as the system lists it, addresses in CIDR form of any family.
struct host_interface {
  std::string name;
  std::vector<std::string> addresses;
};

// The interfaces worth offering, in the given order: neither the loopback,
// the container bridge nor a container's veth end, with IPv6 addresses left
// out.
std::vector<IfaceInfo> OfferedInterfaces(const std::vector<host_interface>& interfaces);

// The new rule text for the current text of "iptables-save": every line
// kept in place except generated ones, the NAT block before the nat table's
// COMMIT and the filter block before the filter table's. The result has one
// more line break than the current text. Raises, before producing anything,
// when the interface name or a container name could change the meaning of
// the rules rather than fill a place in them.
std::string GenerateRules(std::string_view current, const std::string& interface_name,
                          const std::vector<container_forwarding>& forwardings);

class Firewall {
 public:
  static constexpr const char* kRulesFile = "/etc/iptables/rules.v4";

  // All four must outlive the Firewall.
  Firewall(const Config& config, const Util& util, const Host& host, DB& db)
      : config_(config), util_(util), host_(host), db_(db) {}
  Firewall(const Firewall&) = delete;
  Firewall& operator=(const Firewall&) = delete;

  // Rebuilds the rules from the store and loads and saves them; nothing in
  // phony mode. On a failed load or save the previous rule set is loaded and
  // saved again and the failure raised (or the restoring failure, if that
  // fails too). Calls run one at a time; the store is read while the lock is
  // held, never the other way round.
  void Apply();

  // The host's interfaces for the external-interface setting (see
  // OfferedInterfaces). Raises when they cannot be listed.
  std::vector<IfaceInfo> GetInterfaces() const;

  // GenerateRules with the "interface" setting and the forwardings read
  // from the store.
  std::string generate_config(std::string_view current) const;

  // kx_firewall_applies_total and kx_firewall_apply_failures_total (phony
  // mode applies nothing).
  MetricFamilies Metrics() const { return {&applies_, &failures_}; }

 private:
  // Loads the rule text into the kernel, then saves it for boot.
  void Load(const std::string& rules) const;

  const Config& config_;
  const Util& util_;
  const Host& host_;
  DB& db_;
  // Held for a whole Apply: read, generate, load, save and restore.
  std::mutex mutex_;
  const MetricFamily applies_{"kx_firewall_applies_total", "Firewall rule loads tried.", MetricFamily::Type::counter};
  const MetricFamily failures_{"kx_firewall_apply_failures_total", "Firewall rule loads that failed.",
                               MetricFamily::Type::counter};
};

}  // namespace kx
