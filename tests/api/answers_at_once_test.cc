// Which provisioning requests the front door may answer on the thread that
// read them: only those whose answer needs neither the store nor the host.
#include <gtest/gtest.h>

#include <string>

#include "api/dispatcher.h"

namespace kx {
namespace {

HttpRequest Post(std::string body) {
  HttpRequest request(boost::beast::http::verb::post, "/", 11);
  request.body() = std::move(body);
  return request;
}

TEST(ApiAnswersAtOnce, OnlyAShortVersionRequest) {
  struct Case {
    std::string body;
    bool at_once;
  };
  const Case cases[] = {
      {R"({"action":"version"})", true},
      {R"({"token":"t","action":"version"})", true},
      {R"({"action":"tenants","token":"t"})", false},
      {R"({"action":"task","id":"x","wait":60})", false},
      {R"({"action":"version",)", false},
      {R"({"action":["version"]})", false},
      {"", false},
      // Past the length looked at on an I/O thread: the pool reads it.
      {R"({"action":"version","padding":")" + std::string(2048, 'x') + R"("})", false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Api::AnswersAtOnce(Post(test.body)), test.at_once) << test.body.substr(0, 60);
  }
}

}  // namespace
}  // namespace kx
