/*
 * Decides whether a login attempt may go on to its password check, by two tables of counts: one
 * keyed by name and address, one by address alone. Admit counts the attempt as pending in both,
 * and the caller must then report its end exactly once with the same name and address, which turns
 * the pending count into a failure or drops it. Each end wakes the attempts waiting in Admit. One
 * mutex guards both tables; the keys are hashed before it is taken.
 */
#include "core/login_throttle.h"

#include <algorithm>

#include "core/util.h"

namespace kx {

namespace {

// Keys of a fixed size, however long the name or address a client sends.
std::string PairKey(std::string_view name, std::string_view address) {
  // The length keeps pairs apart that would join to the same text: "ab" with "c" gives "2:abc",
  // "a" with "bc" gives "1:abc".
  return Sha256Hex(Concat(name.size(), ":", name, address));
}

std::string AddressKey(std::string_view address) { return Sha256Hex(address); }

}  // namespace

LoginThrottle::Admission LoginThrottle::Admit(std::string_view name, std::string_view address,
                                              Clock::time_point deadline) {
  std::string pair_key = PairKey(name, address);
  std::string address_key = AddressKey(address);
  std::unique_lock lock(mutex_);
  for (;;) {
    Admission admission = Judge(pair_key, address_key);
    // Judging comes before the look at the clock, so a caller whose deadline has passed still gets
    // one judgement. A spurious wakeup only causes another round.
    if (admission != Admission::crowded || Clock::now() >= deadline) return admission;
    attempt_ended_.wait_until(lock, deadline);
  }
}

void LoginThrottle::Succeeded(std::string_view name, std::string_view address) {
  End(name, address, Outcome::succeeded);
}

void LoginThrottle::Failed(std::string_view name, std::string_view address) {
  End(name, address, Outcome::failed);
}

void LoginThrottle::Withdraw(std::string_view name, std::string_view address) {
  End(name, address, Outcome::withdrawn);
}

void LoginThrottle::End(std::string_view name, std::string_view address, Outcome outcome) {
  std::string pair_key = PairKey(name, address);
  std::string address_key = AddressKey(address);
  std::lock_guard lock(mutex_);
  EndIn(names_, pair_key, outcome);
  // A success counts against the address no more than an unchecked attempt.
  EndIn(addresses_, address_key, outcome == Outcome::failed ? Outcome::failed : Outcome::withdrawn);
  // One condition serves all keys, so waking a single waiter might pick one that this end does not
  // help.
  attempt_ended_.notify_all();
}

// Entries are looked up afresh on each judgement: while an attempt waits,
// others' ends may remove them.
LoginThrottle::Admission LoginThrottle::Judge(const std::string& pair_key, const std::string& address_key) {
  Clock::time_point now = now_();
  Attempts& pair = Entry(names_, pair_key, now);
  Attempts& source = Entry(addresses_, address_key, now);
  if (pair.failures >= limits_.failures_per_name || source.failures >= limits_.failures_per_address) {
    return Admission::locked_out;
  }
  // With a limit of 5, 3 failures and 2 pending make a sixth attempt wait. If both fail it is
  // locked out; if one succeeds the name's failures drop to 0 and it can be admitted.
  if (pair.failures + pair.pending >= limits_.failures_per_name ||
      source.failures + source.pending >= limits_.failures_per_address) {
    return Admission::crowded;
  }
  // Raised only after both limits have passed, so a refused attempt leaves no pending count
  // behind.
  ++pair.pending;
  ++source.pending;
  return Admission::admitted;
}

bool LoginThrottle::Closed(const Attempts& attempts, Clock::time_point now) const {
  return now - attempts.since >= limits_.window;
}

LoginThrottle::Attempts& LoginThrottle::Entry(Table& table, const std::string& key, Clock::time_point now) {
  auto found = table.find(key);
  if (found != table.end()) {
    // Pending attempts outlive the window, so only the failures are reset; EndIn sets the new
    // start at the next failure.
    if (Closed(found->second, now)) found->second.failures = 0;
    return found->second;
  }
  // Evicting an entry with pending attempts would lose their failures, as EndIn ignores a key it
  // cannot find.
  auto evictable = [](const auto& entry) { return entry.second.pending == 0; };
  if (table.size() >= limits_.max_tracked) {
    std::erase_if(table, [&](const auto& entry) { return evictable(entry) && Closed(entry.second, now); });
  }
  if (table.size() >= limits_.max_tracked) {
    auto oldest = table.end();
    for (auto entry = table.begin(); entry != table.end(); ++entry) {
      if (evictable(*entry) && (oldest == table.end() || entry->second.since < oldest->second.since)) oldest = entry;
    }
    if (oldest != table.end()) table.erase(oldest);
  }
  return table.try_emplace(key, Attempts{now}).first->second;
}

void LoginThrottle::EndIn(Table& table, const std::string& key, Outcome outcome) {
  auto found = table.find(key);
  if (found == table.end() || found->second.pending == 0) return;
  Attempts& attempts = found->second;
  --attempts.pending;
  if (outcome == Outcome::succeeded) attempts.failures = 0;
  if (outcome == Outcome::failed) {
    Clock::time_point now = now_();
    // A failure after the window closed opens the next one.
    if (attempts.failures == 0 || Closed(attempts, now)) attempts = {now, 0, attempts.pending};
    ++attempts.failures;
  }
  if (attempts.failures == 0 && attempts.pending == 0) table.erase(found);
}

}  // namespace kx
