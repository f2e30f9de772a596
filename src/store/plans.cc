/*
 * Keeps resource plans in the table resource_limits and replaces them as a set. Functions taking a
 * Tx work inside the caller's transaction, while those taking a DB open one of their own.
 * SetResourcePlans is the write path: it checks the requester, then validates and stores the plans
 * one by one, and deletes what the list left out. Validation reads the table, so it has to run in
 * the transaction that writes.
 */
#include "store/plans.h"

#include <cmath>

#include "core/error.h"
#include "core/uuid.h"
#include "store/users.h"

namespace kx {

void DecodeJson(JsonReader& json, ResourcePlan& plan) {
  json("uuid", plan.UUID)("name", plan.Name)("description", plan.Description);
  json("diskspace", plan.Diskspace)("memory", plan.Memory)("cpu", plan.CPU);
}

Json ToJson(const ResourcePlan& plan) {
  Json json;
  json["uuid"] = plan.UUID;
  json["name"] = plan.Name;
  json["description"] = plan.Description;
  json["diskspace"] = plan.Diskspace;
  json["memory"] = plan.Memory;
  json["cpu"] = plan.CPU;
  return json;
}

// The plan's members stay at the top level, with is_used beside them.
Json ToJson(const list_resource_plan_type& item) {
  Json json = ToJson(item.plan);
  json["is_used"] = item.IsUsed;
  return json;
}

// The bounds themselves pass: 4 GB of disk, 0.5 GB of memory and 0.1 cores are valid. The name is
// looked up in the table, so plans stored earlier in the same transaction count too.
void ResourcePlan::validate(Tx& tx) const {
  if (Name.empty()) throw NewError("Resource plan name cannot be empty");
  if (name_taken(tx)) throw NewError("Resource plan name must be unique");
  if (Diskspace < 4) throw NewError("Disk Space is invalid. Must be at least 4GB");
  if (Memory < 0.5) throw NewError("Memory value is invalid. Must be at least 0.5GB");
  if (CPU < 0.1) throw NewError("CPU Cores value is invalid. Must be at least 0.1");
}

bool ResourcePlan::name_taken(Tx& tx) const {
  bool taken = false;
  // Ids are compared so that a plan saved under its present name does not collide with itself. A
  // new plan's empty UUID differs from that of every stored plan.
  tx.query("select\n\t\t\tuuid\n\t\tfrom resource_limits\n\t\twhere name = ?", {Name},
           [&](std::string uuid) { taken = taken || uuid != UUID; });
  return taken;
}

std::string ResourcePlan::insert(Tx& tx) {
  std::string id = CreateUUID();
  tx.exec(
      "insert into resource_limits (\n\t\t\tuuid,\n\t\t\tname,\n\t\t\tdescription,\n\t\t\tmemory_type,\n\t\t\tmemory,"
      "\n\t\t\tcpu,\n\t\t\tdiskspace\n\t\t) values (?,?,?,'hard',?,?,?)",
      {id, Name, Description, Memory, CPU, Diskspace});
  // Set only after the insert went through, so a plan whose insert raised still counts as new.
  UUID = id;
  return id;
}

void ResourcePlan::update(Tx& tx) const {
  tx.exec(
      "update resource_limits set\n\t\t\tname = ?,\n\t\t\tdescription = ?,\n\t\t\tmemory = ?,\n\t\t\tcpu = ?,"
      "\n\t\t\tdiskspace = ?\n\t\twhere uuid = ?",
      {Name, Description, Memory, CPU, Diskspace, UUID});
}

std::optional<ResourcePlan> get_resource_plan(Tx& tx, const std::string& id) {
  std::optional<ResourcePlan> found;
  // The nullable columns are coalesced, so a plan stored without them reads as an empty
  // description and limits of 0.
  tx.query(
      "select\n\t\t\tname,\n\t\t\tcoalesce(description, ''),\n\t\t\tcoalesce(diskspace, 0.0),\n\t\t\tcoalesce(memory, "
      "0.0),\n\t\t\tcoalesce(cpu, 0.0)\n\t\tfrom resource_limits\n\t\twhere uuid = ?",
      {id}, [&](std::string name, std::string description, double diskspace, double memory, double cpu) {
        found = ResourcePlan{id, std::move(name), std::move(description), diskspace, memory, cpu};
      });
  return found;
}

std::optional<ResourcePlan> GetResourcePlan(DB& db, const std::string& id) {
  return db.begin([&](Tx& tx) { return get_resource_plan(tx, id); });
}

std::string get_resource_plan_name(Tx& tx, const std::string& id) {
  std::string name;
  tx.query("select name from resource_limits where uuid = ?", {id}, [&](std::string found) { name = found; });
  return name;
}

std::string GetResourcePlanName(DB& db, const std::string& id) {
  return db.begin([&](Tx& tx) { return get_resource_plan_name(tx, id); });
}

std::vector<list_resource_plan_type> ListResourcePlans(DB& db, const std::string& requester) {
  return db.begin([](Tx& tx) {
    std::vector<list_resource_plan_type> plans;
    // The left join keeps plans that no tenant is on, and the grouping folds a plan's tenants into
    // one row. Since count(c.uuid) skips nulls, an unused plan gives 0 > 0, false, and one with
    // three tenants 3 > 0, true.
    tx.query(
        "select\n\t\t\tr.uuid,\n\t\t\tr.name,\n\t\t\tcoalesce(r.description, ''),\n\t\t\tcoalesce(r.diskspace, 0.0),"
        "\n\t\t\tcoalesce(r.memory, 0.0),\n\t\t\tcoalesce(r.cpu, 0.0),\n\t\t\tcount(c.uuid) > 0\n\t\tfrom "
        "resource_limits r\n\t\tleft join containers c on (c.resource_plan = r.uuid)\n\t\tgroup by r.uuid\n\t\torder "
        "by r.name",
        {},
        [&](std::string uuid, std::string name, std::string description, double diskspace, double memory,
            double cpu, bool used) {
          plans.push_back({{std::move(uuid), std::move(name), std::move(description), diskspace, memory, cpu}, used});
        });
    return plans;
  });
}

bool SetResourcePlans(DB& db, const std::string& requester, std::vector<ResourcePlan> plans) {
  return db.begin([&](Tx& tx) {
    if (!is_system_owner(tx, requester)) return false;
    // Begins as every stored id and loses each one the list updates; what remains is deleted. It
    // is read before any insert, so plans added below are not in it. With "small" and "large"
    // stored, a list of "large" and a new plan deletes "small" alone.
    std::set<std::string> unlisted = resource_plan_uuids(tx);
    for (ResourcePlan& plan : plans) {
      // Cut before the check, so 4.9 is stored as 4, while 3.9 becomes 3 and is refused.
      plan.Diskspace = std::trunc(plan.Diskspace);
      // Each plan is checked after the ones before it were written, so of two new plans with one
      // name the second raises, and the exception undoes the first as well.
      plan.validate(tx);
      if (plan.UUID.empty()) {
        plan.insert(tx);
      } else {
        plan.update(tx);
        unlisted.erase(plan.UUID);
      }
    }
    for (const std::string& id : unlisted) tx.exec("delete from resource_limits where uuid = ?", {id});
    return true;
  });
}

std::set<std::string> resource_plan_uuids(Tx& tx) {
  std::set<std::string> ids;
  tx.query("select uuid from resource_limits", {}, [&](std::string id) { ids.insert(std::move(id)); });
  return ids;
}

}  // namespace kx
