// Resource plans: named bundles of tenant limits that system owners keep
// and that tenants may be put on instead of limits of their own.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "store/db.h"

namespace kx {

struct ResourcePlan {
  std::string UUID;
  std::string Name;
  std::string Description;
  double Diskspace = 0;  // gigabytes
  double Memory = 0;     // gigabytes
  double CPU = 0;        // cores

  // Raises the first failing check's message.
  void validate(Tx& tx) const;
  // Another plan has this name (a new plan collides with every one).
  bool name_taken(Tx& tx) const;
  // Stores a new plan and sets UUID to its new id.
  std::string insert(Tx& tx);
  void update(Tx& tx) const;
};

void DecodeJson(JsonReader& json, ResourcePlan& plan);
Json ToJson(const ResourcePlan& plan);

// One element of the plan list.
struct list_resource_plan_type {
  ResourcePlan plan;
  bool IsUsed = false;  // some tenant is on the plan
};

Json ToJson(const list_resource_plan_type& item);

std::optional<ResourcePlan> get_resource_plan(Tx& tx, const std::string& id);
std::optional<ResourcePlan> GetResourcePlan(DB& db, const std::string& id);
// Empty text for an unknown plan.
std::string get_resource_plan_name(Tx& tx, const std::string& id);
std::string GetResourcePlanName(DB& db, const std::string& id);
// Every plan, ordered by name; every user gets the same list.
std::vector<list_resource_plan_type> ListResourcePlans(DB& db, const std::string& requester);
// Replaces the whole set of plans with the list: listed plans with an id are
// updated, those without one added, all others deleted. Disk space is cut to
// whole gigabytes first. False, changing nothing, unless the requester is a
// system owner; a failing check raises and changes nothing.
bool SetResourcePlans(DB& db, const std::string& requester, std::vector<ResourcePlan> plans);
std::set<std::string> resource_plan_uuids(Tx& tx);

}  // namespace kx
