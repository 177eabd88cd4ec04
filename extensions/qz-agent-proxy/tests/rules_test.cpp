#include "qz/agent_proxy/rules.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "qz/agent_proxy/health.hpp"

namespace rules_test {

using namespace qz::agent_proxy;

TEST(AgentPath, IsWhatFollowsTheFirstMarkerOfTheRawPath) {
  EXPECT_EQ(agent_path_of("/api/v1/ai-agent/proxy/v1/chat/stream"), "v1/chat/stream");
  EXPECT_EQ(agent_path_of("/api/v1/ai-agent/proxy/threads/a%2Fb"), "threads/a%2Fb");
  EXPECT_EQ(agent_path_of("/api/v1/ai-agent/proxy/"), "");
  EXPECT_EQ(agent_path_of("/api/v1/ai-agent/proxy//ping"), "/ping");
  EXPECT_EQ(agent_path_of("/api/v1/other"), "");
}

TEST(AgentPath, AllowsTheAgentEndpointsAndRefusesEscapes) {
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"ping", true},
      {"v1/chat/stream", true},
      {"models", true},
      {"commands/x", true},
      {"command", true},
      {"threads/abc/messages", true},
      {"inline/diagnose", true},
      {"mcp", true},
      {"connections/a", true},
      {"health", true},
      {"v1/health", true},
      {"threads/.../x", true},
      {"threads/a..b", true},
      {"threads/%252e", true},
      {"threads/%2e%2e%2e", true},
      // Outside the allow-list.
      {"health/deep", false},
      {"Ping", false},
      {"v1/v1/ping", false},
      {"v1", false},
      {"", false},
      {"/ping", false},
      {"admin", false},
      // Dot segments, plain or encoded in any case.
      {"threads/../admin", false},
      {"threads/%2E%2e/admin", false},
      {"threads/./x", false},
      {"threads/%2e", false},
      {"threads/.%2E", false},
      {"threads/..", false},
      // Dot segments hidden behind other escapes are decoded before the test.
      {"threads/%2e%2E", false},
      {"threads/%2e%2e", false},
      // Separators the agent would only see after decoding.
      {"threads/..%2Fadmin", false},
      {"threads/a%2fb", false},
      {"threads/a%5Cb", false},
      {"threads/a%5cb", false},
      {"threads/a\\b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent_path_allowed(c.path), c.allowed) << c.path;
}

TEST(RequestHeaders, DropFramingHopByHopAndOwnFamily) {
  for (const char* dropped :
       {"host", "Host", "content-length", "connection", "transfer-encoding", "keep-alive", "proxy-connection", "te",
        "trailer", "upgrade", "x-qx-access-token", "X-QX-Server-Address", "x-qx-anything"})
    EXPECT_FALSE(forwarded_request_header(dropped)) << dropped;
  for (const char* kept : {"authorization", "content-type", "accept", "cookie", "x-other", "x-q"})
    EXPECT_TRUE(forwarded_request_header(kept)) << kept;
}

TEST(ResponseHeaders, KeepEveryValueInOrderButNotHopByHopOrNonText) {
  HeaderPairs in{{"Set-Cookie", "a=1"},
                 {"connection", "keep-alive"},
                 {"Transfer-Encoding", "chunked"},
                 {"set-cookie", "b=2"},
                 {"content-length", "5"},
                 {"x-tab", "a\tb"},
                 {"x-high", "caf\xc3\xa9"},
                 {"x-ctl", "a\x01"},
                 {"keep-alive", "timeout=5"},
                 {"upgrade", "h2c"},
                 {"trailer", "x"}};
  HeaderPairs expected{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"content-length", "5"}, {"x-tab", "a\tb"}};
  EXPECT_EQ(agent_response_header_pairs(in), expected);
  EXPECT_TRUE(agent_response_header_pairs({}).empty());

  auto response = proxy_response_into_http(201, agent_response_header_pairs(in));
  EXPECT_EQ(response.status, 201);
  std::vector<std::string> cookies;
  for (const auto& [name, value] : response.headers)
    if (name == "set-cookie")
      cookies.push_back(value);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(EventStream, IsChosenByASubstringOfTheFirstAcceptValue) {
  EXPECT_TRUE(wants_event_stream("application/json, text/event-stream"));
  EXPECT_TRUE(wants_event_stream("text/event-stream"));
  EXPECT_FALSE(wants_event_stream("Text/Event-Stream"));
  EXPECT_FALSE(wants_event_stream("application/json"));
  EXPECT_FALSE(wants_event_stream(std::nullopt));
  EXPECT_FALSE(wants_event_stream("text/event-stream; caf\xc3\xa9"));
}

TEST(ErrorAnswer, IsCompactJsonWithItsMembersInOrder) {
  auto r = agent_error_response(504, "Agent proxy request timed out", "timeout");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"status":"error","error":"Agent proxy request timed out","error_code":"timeout"})");
  EXPECT_EQ(agent_error_response(404, "a \"b\"", "c").body, R"({"status":"error","error":"a \"b\"","error_code":"c"})");
}

using namespace std::chrono_literals;
using Clock = HealthTracker::Clock;

TEST(HealthTracker, RotatesUntilAnAddressAnswersThenKeepsTheFreshestForAMinute) {
  HealthTracker t;
  const std::vector<std::string> ab{"A:1", "B:2"};
  const Clock::time_point t0{};
  EXPECT_EQ(t.select(ab, t0), "A:1");
  EXPECT_EQ(t.select(ab, t0), "B:2");
  EXPECT_EQ(t.select(ab, t0), "A:1");
  // A answered: it takes every request, the turn does not move.
  t.record_success("a:1", t0); // authorities compare without case
  EXPECT_EQ(t.select(ab, t0 + 30s), "A:1");
  EXPECT_EQ(t.select(ab, t0 + 60s), "A:1"); // exactly a minute is still fresh
  // Past the minute the turn resumes where it stood (3: B).
  EXPECT_EQ(t.select(ab, t0 + 60s + 1ns), "B:2");
  EXPECT_EQ(t.select(ab, t0 + 61s), "A:1");
}

TEST(HealthTracker, PrefersTheLatestSuccessAndTheFirstListedOnATie) {
  HealthTracker t;
  const std::vector<std::string> ab{"A", "B"};
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  t.record_success("A", t0);
  t.record_success("B", t0 + 10s);
  EXPECT_EQ(t.select(ab, t0 + 30s), "B");
  EXPECT_EQ(t.select(ab, t0 + 65s), "B");
  EXPECT_EQ(t.select(ab, t0 + 71s), "A"); // neither fresh: the turn, at 0
  EXPECT_EQ(t.select(ab, t0 + 71s), "B");

  HealthTracker tie;
  tie.record_success("B", t0);
  tie.record_success("A", t0);
  EXPECT_EQ(tie.select(ab, t0), "A");
  // A success recorded in the future counts as just now.
  HealthTracker ahead;
  ahead.record_success("B", t0 + 5s);
  EXPECT_EQ(ahead.select(ab, t0), "B");
  // One address: always that one.
  HealthTracker single;
  EXPECT_EQ(single.select({"only"}, t0), "only");
  EXPECT_EQ(single.select({"only"}, t0), "only");
}

// Every connection thread selects and records at once, on authorities first seen too: no authority
// and no record is lost.
TEST(HealthTracker, ThreadsSelectAndRecordAtOnce) {
  HealthTracker t;
  const std::vector<std::string> all{"A", "B", "C", "D", "E", "F", "G", "H"};
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  constexpr int rounds = 20000;
  constexpr int added = 200; // authorities each thread is the first to record
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < all.size(); ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < rounds; ++k) {
        const Clock::time_point at = t0 + std::chrono::seconds(i) + std::chrono::nanoseconds(k);
        t.record_success(k % 2 ? all[i] : "x" + all[i], at);
        if (k < added)
          t.record_success(all[i] + "-" + std::to_string(k), at);
        const std::string chosen = t.select(all, t0);
        ASSERT_NE(std::ranges::find(all, chosen), all.end()) << chosen;
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  // H's thread recorded the latest time.
  EXPECT_EQ(t.select(all, t0 + 10s), "H");
  for (const std::string& authority : all) {
    // Its thread's last record (k = rounds - 1) is 1 ns after its last on the "x" one: the authority
    // wins only if that record stands.
    EXPECT_EQ(t.select({"x" + authority, authority}, t0 + 10s), authority);
    // Each one recorded once is there: beside one never recorded, it is chosen every time (a lost
    // one would leave the choice to the turn, which alternates).
    for (int k = 0; k < added; ++k) {
      const std::string once = authority + "-" + std::to_string(k);
      EXPECT_EQ(t.select({"never", once}, t0 + 10s), once);
      EXPECT_EQ(t.select({"never", once}, t0 + 10s), once);
    }
  }
}

} // namespace rules_test
