// The SIP proxy's dial plan. Kamailio on the host hands incoming calls to
// tenant containers by its dialplan table; this keeps that table in step
// with the DID routes of the store: with routing on, one row per route whose
// container the container host knows, carrying the container's proxy domain
// id and its pattern's priority (DIDPatternPriority: plain numbers before
// wildcards, so an overlap left in an older store cannot take a number
// from its owner); with routing off, no rows. Every rewrite is one transaction of the
// proxy's MySQL database and ends with the proxy told to reload.
//
// Phony mode opens, writes and runs nothing.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/host.h"
#include "core/metrics.h"
#include "core/util.h"
#include "lxd/lxc.h"
#include "store/db.h"

typedef struct st_mysql MYSQL;

namespace kx {

// Where the dial-plan database is, from its connection text
// "user[:password]@unix(socket)/database" or
// "user[:password]@tcp(host[:port])/database" (anything after a "?" is
// ignored).
struct mysql_source {
  std::string user;
  std::string password;
  std::string socket;  // for unix
  std::string host;    // for tcp
  unsigned port = 0;   // for tcp; 0: the default
  std::string database;
};

// Raises for text of any other form; the error never repeats the text, which
// may hold a password.
mysql_source ParseMysqlSource(std::string_view text);

// An open connection to the dial-plan database, closed with the object.
class DialPlanDB {
 public:
  explicit DialPlanDB(MYSQL* handle) : handle_(handle) {}
  ~DialPlanDB();
  DialPlanDB(const DialPlanDB&) = delete;
  DialPlanDB& operator=(const DialPlanDB&) = delete;

  MYSQL* Handle() const { return handle_; }

 private:
  MYSQL* handle_;
};

class Kamailio {
 public:
  // The connection text comes from host.Mysql(). All must outlive the
  // Kamailio.
  Kamailio(const Config& config, const Util& util, const Host& host, DB& db, const LXC& lxc)
      : config_(config), util_(util), host_(host), db_(db), lxc_(lxc) {}

  // Rewrites the dial plan for the current routes when the setting
  // "did_routes_enabled" is exactly "1", otherwise empties it; then reloads
  // the proxy. Raises on failure; a failure before the commit leaves the
  // dial plan as it was and reloads nothing. Calls run one at a time and
  // read the store while they hold the lock, so the last one to end wrote
  // what the store held last (handlers and tasks both call this).
  void ApplyDID() const;
  // The rewrite with routing on: routes whose container the container host
  // does not list are left out; a container without a domain row gets an
  // empty attrs value.
  void Apply() const;

  // Opens the database and checks the connection; raises the failure.
  std::unique_ptr<DialPlanDB> OpenDB() const;
  // Runs the proxy's three reload commands in order, stopping at and raising
  // the first failure.
  void kamailioReload() const;

  // kx_dialplan_applies_total and kx_dialplan_apply_failures_total, of
  // ApplyDID (phony mode applies nothing).
  MetricFamilies Metrics() const { return {&applies_, &failures_}; }

 private:
  const Config& config_;
  const Util& util_;
  const Host& host_;
  DB& db_;
  const LXC& lxc_;
  mutable std::mutex apply_mutex_;
  const MetricFamily applies_{"kx_dialplan_applies_total", "Dial plan rewrites tried, with the proxy's reloads.",
                              MetricFamily::Type::counter};
  const MetricFamily failures_{"kx_dialplan_apply_failures_total", "Dial plan rewrites or reloads that failed.",
                               MetricFamily::Type::counter};
};

}  // namespace kx
