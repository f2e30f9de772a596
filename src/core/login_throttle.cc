#include "core/login_throttle.h"

#include <algorithm>

#include "core/util.h"

namespace kx {

namespace {

// Keys of a fixed size, however long the name or address a client sends.
std::string PairKey(std::string_view name, std::string_view address) {
  return Sha256Hex(Concat(name.size(), ":", name, address));
}

std::string AddressKey(std::string_view address) { return Sha256Hex(address); }

}  // namespace

bool LoginThrottle::Admit(std::string_view name, std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Failures& pair = Entry(names_, PairKey(name, address), now);
  Failures& source = Entry(addresses_, AddressKey(address), now);
  if (pair.count >= limits_.failures_per_name || source.count >= limits_.failures_per_address) return false;
  ++pair.count;
  ++source.count;
  return true;
}

void LoginThrottle::Succeeded(std::string_view name, std::string_view address) {
  std::lock_guard lock(mutex_);
  names_.erase(PairKey(name, address));
  TakeBack(addresses_, AddressKey(address));
}

void LoginThrottle::Withdraw(std::string_view name, std::string_view address) {
  std::lock_guard lock(mutex_);
  TakeBack(names_, PairKey(name, address));
  TakeBack(addresses_, AddressKey(address));
}

LoginThrottle::Failures& LoginThrottle::Entry(Table& table, const std::string& key, Clock::time_point now) {
  auto closed = [&](const Failures& failures) { return now - failures.since >= limits_.window; };
  auto found = table.find(key);
  if (found != table.end()) {
    if (closed(found->second)) found->second = {now, 0};
    return found->second;
  }
  if (table.size() >= limits_.max_tracked) {
    std::erase_if(table, [&](const auto& entry) { return closed(entry.second); });
  }
  if (!table.empty() && table.size() >= limits_.max_tracked) {
    auto oldest = std::min_element(table.begin(), table.end(),
                                   [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
    table.erase(oldest);
  }
  return table.try_emplace(key, Failures{now, 0}).first->second;
}

void LoginThrottle::TakeBack(Table& table, const std::string& key) {
  auto found = table.find(key);
  if (found != table.end() && found->second.count > 0) --found->second.count;
}

}  // namespace kx
