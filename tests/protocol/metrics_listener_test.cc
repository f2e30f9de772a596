/*
 * Runs a MetricsListener on real loopback sockets and checks what it answers, whom it drops when a
 * limit is met, and how it stops. Each fixture test gets a new listener on a port the system
 * picks, and its clients connect through port_. The listener calls page_ anew for a scrape, so a
 * test can swap in a page that throws or blocks before it sends a request. A blocking page waits
 * on a promise that the test must fulfil before the scrape, or the listener's end, can complete.
 * The address tests at the end need no fixture.
 */
#include "protocol/metrics_listener.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/environment.h"
#include "support/eventually.h"
#include "support/raised.h"
#include "support/raw_client.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class MetricsListenerTest : public ::testing::Test {
 protected:
  // Callable again within a test once listener_ is reset; port_ then changes, so clients must
  // connect after the call.
  void Start(MetricsListenerLimits limits) {
    listener_ = std::make_unique<MetricsListener>(threads_, pool_, [this] { return page_(); }, limits);
    port_ = listener_->Listen("127.0.0.1:0");
  }
  void SetUp() override { Start({.deadline = 2s, .max_request_head = 1024, .max_connections = 4}); }
  void TearDown() override { listener_.reset(); }

  // The threads and the pool are declared before listener_, which is built on them, so they
  // outlive it even without TearDown.
  IoThreads threads_{2};
  // Four threads match the cap of four connections: a test blocks four pages at the same time and
  // waits until all have begun.
  HandlerPool pool_{HandlerPool::Options{.threads = 4}};
  // Read by the listener's threads without a lock, so replace it only while no request is under
  // way.
  std::function<std::string()> page_ = [] { return std::string("kx_up 1\n"); };
  std::unique_ptr<MetricsListener> listener_;
  uint16_t port_ = 0;
};

TEST_F(MetricsListenerTest, ServesThePageAtMetricsOnly) {
  HttpResult page = HttpRequestTo(port_, "GET", "/metrics", "");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(page.body, "kx_up 1\n");
  // The query is not part of the path match.
  EXPECT_EQ(HttpRequestTo(port_, "GET", "/metrics?name[]=kx_up", "").status, 200);

  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  // The path is judged before the method: POST to "/" is 404, while POST to "/metrics" is 405. A
  // trailing slash makes another path.
  for (const Case& c : std::vector<Case>{{"GET", "/", 404},
                                         {"GET", "/metrics/", 404},
                                         {"GET", "/api", 404},
                                         {"POST", "/", 404},
                                         {"POST", "/metrics", 405},
                                         {"DELETE", "/metrics", 405}}) {
    HttpResult answer = HttpRequestTo(port_, c.method, c.target, "");
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    EXPECT_THAT(answer.body, ::testing::Not(HasSubstr("kx_up"))) << c.method << " " << c.target;
  }
}

TEST_F(MetricsListenerTest, AFailingPageIsAnsweredWithAServerError) {
  page_ = []() -> std::string { throw std::runtime_error("store gone"); };
  HttpResult answer = HttpRequestTo(port_, "GET", "/metrics", "");
  EXPECT_EQ(answer.status, 500);
  // The listener survives the exception, and an unknown path still gets its 404 although the page
  // would throw.
  EXPECT_EQ(HttpRequestTo(port_, "GET", "/", "").status, 404);
}

// A body, a head past the limit and a head that never ends are never read
// whole: the connection ends, and the next scrape is served.
TEST_F(MetricsListenerTest, EndsHostileRequestsAndServesTheNext) {
  // These three clients stay within the cap of four, so the scrape below finds a free place and
  // nobody is dropped to make room for it.
  RawClient with_body(port_);
  with_body.Write("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + std::string(4096, 'x'));
  RawClient huge_head(port_);
  // The 4096 filler bytes pass the 1024-byte head limit, and no blank line ever ends the head.
  huge_head.Write("GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(4096, 'x'));
  RawClient slow(port_);
  slow.Write("GET /metr");
  EXPECT_EQ(HttpRequestTo(port_, "GET", "/metrics", "").status, 200);

  EXPECT_TRUE(with_body.ClosedWithin(10s));
  EXPECT_TRUE(huge_head.ClosedWithin(10s));
  // The deadline, not the client, ends the slow one.
  EXPECT_TRUE(slow.ClosedWithin(10s));
  EXPECT_EQ(HttpRequestTo(port_, "GET", "/metrics", "").status, 200);
}

// Silent connections beyond the cap make room, oldest first, so hanging
// scrapers cannot keep the real one out.
TEST_F(MetricsListenerTest, SilentConnectionsAtTheCapMakeRoomForANewOne) {
  // A deadline they cannot meet, so that only a newcomer can end them.
  listener_.reset();
  Start({.deadline = 300s, .max_request_head = 1024, .max_connections = 4});
  std::vector<std::unique_ptr<RawClient>> silent;
  // Connected one after another, so the index is the age. With four places, number 4 displaces 0
  // and number 5 displaces 1; the scrape then displaces 2, leaving 3, 4 and 5 open.
  for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<RawClient>(port_));
  EXPECT_EQ(HttpRequestTo(port_, "GET", "/metrics", "").status, 200);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(silent[i]->ClosedWithin(10s)) << i;
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(silent[i]->Open()) << i;
}

// A page being written holds its place: the newcomer is turned away
// rather than a scrape cut off.
TEST_F(MetricsListenerTest, ConnectionsBeingAnsweredKeepTheirPlaces) {
  std::promise<void> release;
  // Shared, so that one set_value wakes all four waiting pages.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writing{0};
  page_ = [&] {
    ++writing;
    released.wait();
    return std::string("kx_up 1\n");
  };
  std::vector<std::unique_ptr<RawClient>> scrapers;
  for (int i = 0; i < 4; ++i) {
    scrapers.push_back(std::make_unique<RawClient>(port_));
    scrapers.back()->Write("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Only when all four pages have begun is every place held by an answer in progress; a scraper
  // still silent could be displaced by the fifth connection.
  ASSERT_TRUE(Eventually([&] { return writing == 4; }));
  RawClient turned_away(port_);
  EXPECT_TRUE(turned_away.ClosedWithin(5s));
  release.set_value();
  for (auto& scraper : scrapers) EXPECT_EQ(scraper->ResponseStatus(), "HTTP/1.1 200 OK");
}

TEST_F(MetricsListenerTest, StopsWithConnectionsOpenAndAPageBeingWritten) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> writing{false};
  page_ = [&] {
    writing = true;
    released.wait();
    return std::string("kx_up 1\n");
  };
  RawClient silent(port_);
  RawClient scraper(port_);
  scraper.Write("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return writing.load(); }));
  // Runs on another thread because the reset blocks until the page returns, and this thread has to
  // release it.
  auto stopped = std::async(std::launch::async, [&] { listener_.reset(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);  // it waits for the page
  release.set_value();
  // Once this returns the listener is gone, so the reset in TearDown finds a null pointer and does
  // nothing.
  stopped.get();
  EXPECT_TRUE(silent.ClosedWithin(5s));
  EXPECT_TRUE(scraper.ClosedWithin(5s));
}

TEST(MetricsAddress, TakesOnlyAnIPv4AddressAndAPort) {
  for (const char* good : {"127.0.0.1:9108", "0.0.0.0:1", "10.1.2.3:65535"}) {
    EXPECT_EQ(CheckMetricsAddress(good), good);
  }
  // The bad ports include 0 and 65536, just outside the accepted 1 to 65535, one too long for 32
  // bits, and a sign and a trailing space that a lenient number parser would take. Port 0 is
  // refused here although Listen itself accepts it.
  for (const char* bad : {"9108", ":9108", "localhost:9108", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0",
                          "127.0.0.1:65536", "127.0.0.1:99999999999", "127.0.0.1:+80", "127.0.0.1:80 ",
                          "[::1]:9108", "::1:9108", "127.0.0.1:9108/metrics"}) {
    EXPECT_EQ(ErrorOf([&] { CheckMetricsAddress(bad); }),
              std::string("KX_SERVER_METRICS must be an IPv4 address and a port, such as 127.0.0.1:9108, not \"") +
                  bad + "\"");
  }
  {
    ScopedEnvironment unset("KX_SERVER_METRICS", nullptr);
    EXPECT_EQ(MetricsAddressFromEnvironment(), std::nullopt);
  }
  // An empty value counts as unset and is not reported as a bad address.
  ScopedEnvironment empty("KX_SERVER_METRICS", "");
  EXPECT_EQ(MetricsAddressFromEnvironment(), std::nullopt);
}

TEST(MetricsAddress, ABusyAddressIsRefusedWithTheReason) {
  IoThreads threads(1);
  HandlerPool pool(HandlerPool::Options{.threads = 1});
  MetricsListener first(threads, pool, [] { return std::string(); });
  uint16_t port = first.Listen("127.0.0.1:0");
  MetricsListener second(threads, pool, [] { return std::string(); });
  std::string address = "127.0.0.1:" + std::to_string(port);
  // The first listener must still be alive here, since it is what keeps the port busy.
  EXPECT_EQ(ErrorOf([&] { second.Listen(address); }), "listen tcp " + address + ": address already in use");
}

}  // namespace
}  // namespace kx::test
