/*
 * Separates replies from pushed notifications on one WebSocket. Each message read after the
 * greeting passes through Next, which keeps a copy of those with an "event" key; Ask reads past
 * them to its reply, and WaitFor looks through the kept ones before reading on. Events and DataOf
 * only read that list.
 */
#include "support/operator_session.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kx::test {

OperatorSession::OperatorSession(uint16_t port) : socket_(port) { socket_.Receive(); }

OperatorSession::OperatorSession(uint16_t port, const std::string& username, const std::string& password)
    : OperatorSession(port) {
  Json reply = Ask({{"action", "authenticate"}, {"username", username}, {"password", password}});
  EXPECT_EQ(reply["status"], "success") << username << ": " << reply.dump();
}

Json OperatorSession::Next(int timeout_seconds) {
  Json message = socket_.Receive(timeout_seconds);
  if (message.contains("event")) notifications_.push_back(message);
  return message;
}

Json OperatorSession::Ask(Json request) {
  request["message_id"] = ++message_id_;
  socket_.SendJson(request);
  // Notifications may come before the reply and are skipped here, Next having kept them. The 60
  // seconds apply to each read, not to the whole exchange.
  for (;;) {
    Json message = Next(60);
    if (message.contains("event")) continue;
    EXPECT_EQ(message["message_id"], message_id_) << message.dump();
    return message;
  }
}

Json OperatorSession::WaitFor(const std::string& event, const std::function<bool(const Json& data)>& matches,
                              int timeout_seconds) {
  auto found = [&](const Json& notification) {
    return notification["event"] == event && (!matches || matches(notification["data"]));
  };
  // A match stays in the list, so a second wait for the same event returns the same notification
  // unless Forget is called in between.
  for (const Json& notification : notifications_) {
    if (found(notification)) return notification["data"];
  }
  // One read per message: a read that times out leaves the connection
  // unusable, so the whole remaining time goes to each read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  try {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      // The cast drops fractions: just after the start a limit of 120 leaves 119, and under one
      // full second left ends the wait without another read.
      if (left.count() <= 0) break;
      Json message = Next(static_cast<int>(left.count()));
      if (message.contains("event") && found(message)) return message["data"];
    }
  } catch (const std::exception& error) {
    ADD_FAILURE() << "waiting for " << event << ": " << error.what();
    return nullptr;
  }
  ADD_FAILURE() << "no notification " << event;
  return nullptr;
}

std::vector<std::string> OperatorSession::Events() const {
  std::vector<std::string> events;
  for (const Json& notification : notifications_) events.push_back(notification["event"]);
  return events;
}

std::vector<Json> OperatorSession::DataOf(const std::string& event) const {
  std::vector<Json> data;
  for (const Json& notification : notifications_) {
    if (notification["event"] == event) data.push_back(notification["data"]);
  }
  return data;
}

}  // namespace kx::test
