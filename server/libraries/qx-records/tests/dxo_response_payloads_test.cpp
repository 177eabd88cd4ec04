// The JSON forms of the token, metrics, agent-store and function-run answers: keys in their declared
// order whatever order they were read in, absent values as null, raw documents unchanged.

#include "qx/records/response_payloads.hpp"

#include <string>

#include <gtest/gtest.h>

namespace dxo_response_payloads_test {

using namespace qx::objects;
using namespace qx::records;

// Reads a text (keys in any order) and writes it back in the record's own form.
template <class T> std::string canonical(const std::string& text) {
  auto value = from_json_text<T>(text);
  EXPECT_TRUE(value) << (value ? "" : value.error().detail());
  return value ? to_json_text(*value) : std::string();
}

TEST(ResponsePayloadsJson, KeysComeInTheirDeclaredOrder) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  const std::string run_id = "0000000000000000000000r010", collection = "0000000000000000000000c010",
                    version = "0000000000000000000000v010", execution = "0000000000000000000000e010",
                    transaction = "0000000000000000000000t010";
  const Case cases[] = {
      {"token answer", R"({"expires_in":3600,"token_type":"Bearer","refresh_token":"r","access_token":"a"})",
       R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":3600})"},
      {"metrics without runs", R"({"edges":[],"nodes":[],"end_ms":2000,"start_ms":1000,"unit":"Day","dim":"Group"})",
       R"({"dim":"Group","unit":"Day","start_ms":1000,"end_ms":2000,"nodes":[],"edges":[]})"},
      {"snapshot",
       R"({"inflight":{"rows":[]},"metrics":{"dim":"Collection","unit":"Hour","start_ms":0,"end_ms":0,)"
       R"("nodes":[],"edges":[]}})",
       R"({"metrics":{"dim":"Collection","unit":"Hour","start_ms":0,"end_ms":0,"nodes":[],"edges":[]},)"
       R"("inflight":{"rows":[]}})"},
      {"run not started",
       R"({"triggered_by":"admin","execution_function_version_id":")" + version +
           R"(","execution":null,"collection":"sales","name":"load","status":"RR","ended_on":null,"started_on":null,)"
           R"("trigger":"M","triggered_on":1767225600000,"transaction_id":")" +
           transaction + R"(","execution_id":")" + execution + R"(","function_version_id":")" + version +
           R"(","collection_id":")" + collection + R"(","id":")" + run_id + R"("})",
       R"({"id":")" + run_id + R"(","collection_id":")" + collection + R"(","function_version_id":")" + version +
           R"(","execution_id":")" + execution + R"(","transaction_id":")" + transaction +
           R"(","triggered_on":1767225600000,"trigger":"M","started_on":null,"ended_on":null,"status":"RR",)"
           R"("name":"load","collection":"sales","execution":null,"execution_function_version_id":")" +
           version + R"(","triggered_by":"admin"})"},
  };
  for (const Case& c : cases) {
    std::string out;
    if (c.name == "token answer")
      out = canonical<TokenResponseX>(c.in);
    else if (c.name == "metrics without runs")
      out = canonical<MetricsResponse>(c.in);
    else if (c.name == "snapshot")
      out = canonical<SnapshotResponse>(c.in);
    else
      out = canonical<PhysicalFunctionRun>(c.in);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

} // namespace dxo_response_payloads_test
