#include "engine_request.h"

#include "runtime.h"

#include <gtest/gtest.h>

#include <mutex>

#include "log/log.h"
#include "node_serialization/graph_reader.h"
#include "local_http_server.h"
#include "raw_reply_server.h"

namespace {

using namespace tavlo;
using namespace tavlo::api_client;

struct Captured {
  log::Level level;
  std::string target;
  std::string message;
};

class CaptureSink : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view) const noexcept override { return level <= max; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mu);
    records.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::vector<Captured> take() {
    std::lock_guard lock(mu);
    return std::exchange(records, {});
  }
  log::Level max = log::Level::Debug;
  std::mutex mu;
  std::vector<Captured> records;
};

CaptureSink& sink() {
  static CaptureSink* s = [] {
    auto* s = new CaptureSink;
    log::set_sink(s);
    log::set_max_level(log::LevelFilter::Trace);
    return s;
  }();
  return *s;
}

// A fake HTTP client: records the request and answers as told.
class FakeHttp : public http::Client {
 public:
  http::SendResult send(const http::Request& request) override {
    seen.push_back(request);
    if (fail) {
      http::SendResult r;
      r.error = *fail;
      return r;
    }
    http::SendResult r;
    r.response = answer;
    return r;
  }
  std::vector<http::Request> seen;
  http::Response answer{200, {}, "{}", ""};
  std::optional<http::Error> fail;
};

std::vector<Node> nodes(std::string_view json) {
  auto r = read_node_list(json);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return std::move(r).value();
}

constexpr std::string_view kOneNode =
    R"([{"name":"a","spec":{"type":"SqlValueNode","sql_projection":"x","data_view_name":"s","data_type":"Int"}}])";

struct Fixture {
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  TavloClientConfig config;
  std::shared_ptr<TavloApiClient> client() {
    return std::make_shared<TavloApiClient>(config, nullptr, nullptr, http);
  }
  EngineOutcome run(ParamMap params = {}, std::optional<std::string> output = {},
                    ResponseFormat format = ResponseFormat::Json, ExecuteOptions options = {}) {
    return execute_request(client(), nodes(kOneNode), "a", std::move(params), std::move(output), format, options);
  }
};

TEST(OutputFormat, ParsesCaseInsensitivelyAndQuotesRefusedText) {
  EXPECT_EQ(parse_output_format("JSON").format, ResponseFormat::Json);
  EXPECT_EQ(parse_output_format("csv").format, ResponseFormat::Csv);
  EXPECT_EQ(parse_output_format("TABLE").format, ResponseFormat::Table);
  EXPECT_EQ(parse_output_format("Parquet").format, ResponseFormat::Parquet);
  for (std::string_view bad : {" json", "xml", "", "json\n", "\xC4\xB0"}) {
    FormatResult r = parse_output_format(bad);
    EXPECT_FALSE(r.format);
    EXPECT_EQ(r.error, "Invalid response format: " + std::string(bad) + ". Must be one of: json, csv, table, parquet");
  }
}

TEST(RequestUrl, RemovesEveryTrailingSlash) {
  EXPECT_EQ(request_url("https://e.x/x//"), "https://e.x/x/api/v1/calculate/single");
  EXPECT_EQ(request_url("https://e.x"), "https://e.x/api/v1/calculate/single");
  EXPECT_EQ(request_url("///"), "/api/v1/calculate/single");
  EXPECT_EQ(request_url(""), "/api/v1/calculate/single");
}

TEST(RequestBody, CompactWithParamsInByteOrderAndOutputOnlyWhenGiven) {
  ParamMap params;
  params["b"] = json::Value(std::int64_t{2});
  params["a"] = json::Value("x\"y");
  params["\xC3\xA9"] = json::Value(nullptr);
  params["Z"] = json::Value(true);
  auto with = write_request_body(nodes(kOneNode), "a", params, std::string("sink"));
  ASSERT_TRUE(with.body);
  EXPECT_EQ(*with.body,
            R"({"graph_nodes":[{"name":"a","spec":{"type":"SqlValueNode","sql_projection":"x","data_view_name":"s",)"
            R"("data_type":"Int","column_name":null}}],"target_node_name":"a",)"
            R"("params":{"Z":true,"a":"x\"y","b":2,"é":null},"output":"sink"})");
  auto without = write_request_body({}, "t", {}, std::nullopt);
  EXPECT_EQ(*without.body, R"({"graph_nodes":[],"target_node_name":"t","params":{}})");
}

TEST(RequestBody, MetadataOnlyWhenPresent) {
  auto list = nodes(
      R"([{"name":"a","spec":{"type":"SqlValueNode","sql_projection":"x","data_view_name":"s","data_type":"Int"},"metadata":{}},)"
      R"({"name":"b","spec":{"type":"SqlValueNode","sql_projection":"x","data_view_name":"s","data_type":"Int"},)"
      R"("metadata":{"source":"s","exclude_from_output":false}}])");
  auto body = write_request_body(list, "a", {}, std::nullopt);
  ASSERT_TRUE(body.body);
  EXPECT_NE(body.body->find(R"("column_name":null},"metadata":{}})"), std::string::npos) << *body.body;
  EXPECT_NE(body.body->find(R"("metadata":{"exclude_from_output":false,"source":"s"}})"), std::string::npos)
      << *body.body;
}

TEST(EngineRequest, SendsHeadersPerFormatTenantAndAuthorization) {
  struct Case {
    ResponseFormat format;
    const char* accept;
  } cases[] = {{ResponseFormat::Json, "application/json"},
               {ResponseFormat::Csv, "text/csv"},
               {ResponseFormat::Table, "text/plain"},
               {ResponseFormat::Parquet, "application/parquet"}};
  for (const Case& c : cases) {
    Fixture f;
    f.config.url = "https://engine.example/base/";
    f.config.tenant = "acme";
    f.config.auth_token = "Bearer static";
    ExecuteOptions options;
    options.timeout = 5;
    EngineOutcome out = f.run({}, {}, c.format, options);
    ASSERT_TRUE(out.ok()) << out.error;
    ASSERT_EQ(f.http->seen.size(), 1u);
    const http::Request& r = f.http->seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url_text(), "https://engine.example/base/api/v1/calculate/single");
    EXPECT_EQ(*http::find_header(r.headers, "content-type"), "application/json");
    EXPECT_EQ(*http::find_header(r.headers, "accept"), c.accept);
    EXPECT_EQ(*http::find_header(r.headers, "x-tenant-id"), "acme");
    EXPECT_EQ(*http::find_header(r.headers, "authorization"), "Bearer static");
    EXPECT_EQ(r.timeout, std::chrono::milliseconds(5000));
  }
}

TEST(EngineRequest, PerCallUrlAndTokenReplaceConfiguredOnes) {
  Fixture f;
  f.config.auth_token = "configured";
  ExecuteOptions options;
  options.url = "http://other.example";
  options.api_token = "per-call";
  ASSERT_TRUE(f.run({}, {}, ResponseFormat::Json, options).ok());
  EXPECT_EQ(f.http->seen[0].url_text(), "http://other.example/api/v1/calculate/single");
  EXPECT_EQ(*http::find_header(f.http->seen[0].headers, "authorization"), "per-call");
  EXPECT_FALSE(f.http->seen[0].timeout);  // the client's configured timeout applies
  // No token anywhere: no header; an empty tenant is still sent.
  Fixture g;
  g.config.tenant = "";
  ASSERT_TRUE(g.run().ok());
  EXPECT_EQ(http::find_header(g.http->seen[0].headers, "authorization"), nullptr);
  EXPECT_EQ(*http::find_header(g.http->seen[0].headers, "x-tenant-id"), "");
}

// The configured URL is read when the client is built: every request hands
// the HTTP client that one parsed URL. A per-call URL is read for its call;
// configured text that does not parse goes as text, for the HTTP client to
// refuse.
TEST(EngineRequest, ConfiguredUrlIsReadWhenTheClientIsBuilt) {
  Fixture f;
  f.config.url = "HTTP://u:pw@Engine.example/x//";
  auto client = f.client();
  const EngineUrl& configured = client->configured_engine_url();
  EXPECT_EQ(configured.text, "http://u:pw@engine.example/x/api/v1/calculate/single");
  EXPECT_EQ(configured.shown, "http://u:***@engine.example/x/api/v1/calculate/single");
  ASSERT_TRUE(configured.checked);
  ExecuteOptions per_call;
  per_call.url = "http://Other.example";
  for (const ExecuteOptions& options : {ExecuteOptions{}, ExecuteOptions{}, per_call})
    ASSERT_TRUE(execute_request(client, nodes(kOneNode), "a", {}, {}, ResponseFormat::Json, options).ok());
  ASSERT_EQ(f.http->seen.size(), 3u);
  EXPECT_EQ(f.http->seen[0].checked_url, configured.checked);
  EXPECT_EQ(f.http->seen[1].checked_url, configured.checked);
  ASSERT_TRUE(f.http->seen[2].checked_url);
  EXPECT_EQ(f.http->seen[2].checked_url->text(), "http://other.example/api/v1/calculate/single");

  f.config.url = "http://[::1";
  auto unparsed = f.client();
  EXPECT_FALSE(unparsed->configured_engine_url().checked);
  ASSERT_TRUE(execute_request(unparsed, nodes(kOneNode), "a", {}, {}, ResponseFormat::Json, {}).ok());
  EXPECT_FALSE(f.http->seen[3].checked_url);
  EXPECT_EQ(f.http->seen[3].url, "http://[::1/api/v1/calculate/single");
}

// The base URL is joined as the URL parser read it when it was checked:
// what the parser drops (C0 controls and spaces at either end, tabs and
// newlines inside) is dropped before the trailing slashes are, configured
// or per call.
TEST(EngineRequest, BaseUrlIsJoinedAsItWasChecked) {
  struct Case {
    const char* base;
    const char* sent;
  } cases[] = {
      {"http://127.0.0.1:1/ ", "http://127.0.0.1:1/api/v1/calculate/single"},
      {"http://127.0.0.1:1/\n", "http://127.0.0.1:1/api/v1/calculate/single"},
      {"http://127.0.0.1:1 ", "http://127.0.0.1:1/api/v1/calculate/single"},
      {" \t\x01http://e.x/x//\r\n\x1F ", "http://e.x/x/api/v1/calculate/single"},
      {"http://e.x/x/\t/", "http://e.x/x/api/v1/calculate/single"},
      {"http://e.\nx/x\t", "http://e.x/x/api/v1/calculate/single"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.base)));
    Fixture f;
    f.config.url = c.base;
    auto client = f.client();
    ExecuteOptions per_call;
    per_call.url = c.base;
    for (const ExecuteOptions& options : {ExecuteOptions{}, per_call})
      ASSERT_TRUE(execute_request(client, nodes(kOneNode), "a", {}, {}, ResponseFormat::Json, options).ok());
    ASSERT_EQ(f.http->seen.size(), 2u);
    for (const http::Request& seen : f.http->seen) {
      ASSERT_TRUE(seen.checked_url);
      EXPECT_EQ(seen.checked_url->text(), c.sent);
    }
  }
}

TEST(EngineRequest, AuthenticationErrorEndsTheRequestUnsent) {
  Fixture f;
  ExecuteOptions options;
  options.api_token = "bad\ntoken";
  EngineOutcome out = f.run({}, {}, ResponseFormat::Json, options);
  EXPECT_EQ(out.error, "Invalid auth token override: failed to parse header value");
  EXPECT_TRUE(f.http->seen.empty());
}

// A JSON answer is carried out as its text (the binding reads it into Python
// objects); the body buffer is moved into the result, never copied.
TEST(EngineRequest, AnswersCarryTheBodyBuffer) {
  struct Case {
    ResponseFormat format;
    EngineResult::Kind kind;
    std::string body;
  } cases[] = {{ResponseFormat::Json, EngineResult::Kind::Json, R"({"result":[1,2],"meta":{"rows":2}})"},
               {ResponseFormat::Json, EngineResult::Kind::Json, "not json, read by the caller"},
               {ResponseFormat::Csv, EngineResult::Kind::Text, "id,name\n1,Zo\xC3\xAB \xE2\x98\x83\n"},
               {ResponseFormat::Parquet, EngineResult::Kind::Bytes, std::string("PAR1\0\xff\xfe\x80 and more bytes", 23)}};
  for (const Case& c : cases) {
    http::Response response{200, {{"Content-Type", "text/csv; charset=utf-8"}}, c.body, ""};
    const char* buffer = response.body.data();
    EngineOutcome out = read_answer(std::move(response), c.format);
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(out.result->kind, c.kind);
    EXPECT_EQ(out.result->data, c.body);
    EXPECT_EQ(out.result->data.data(), buffer);
  }
}

TEST(EngineRequest, TextAndBytesAnswers) {
  Fixture f;
  f.http->answer.headers = {{"Content-Type", "text/csv; charset=latin1"}};
  f.http->answer.body = "a,b\ncaf\xe9";
  EngineOutcome csv = f.run({}, {}, ResponseFormat::Csv);
  ASSERT_TRUE(csv.ok());
  EXPECT_EQ(csv.result->kind, EngineResult::Kind::Text);
  EXPECT_EQ(csv.result->data, "a,b\ncaf\xc3\xa9");
  // Malformed UTF-8 and a byte-order mark are decoded, not passed through.
  f.http->answer.headers = {};
  f.http->answer.body = "\xEF\xBB\xBF" "a\xff";
  EXPECT_EQ(f.run({}, {}, ResponseFormat::Table).result->data, "a\xef\xbf\xbd");
  f.http->answer.headers = {{"Content-Type", "text/csv"}};  // the content type plays no part in bytes
  f.http->answer.body = std::string("PAR1\0\xff", 6);
  EngineOutcome pq = f.run({}, {}, ResponseFormat::Parquet);
  ASSERT_TRUE(pq.ok());
  EXPECT_EQ(pq.result->kind, EngineResult::Kind::Bytes);
  EXPECT_EQ(pq.result->data, std::string("PAR1\0\xff", 6));
}

TEST(EngineRequest, FailureTexts) {
  sink().take();
  {
    Fixture f;
    f.http->answer = {404, {}, "no such view", ""};
    EXPECT_EQ(f.run().error, "API request failed with status 404 Not Found: no such view");
    auto logs = sink().take();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().level, log::Level::Warn);
    EXPECT_EQ(logs.back().message, "API request failed \xE2\x80\x94 url=" + f.config.url +
                                       "/api/v1/calculate/single, status=404 Not Found, body=no such view");
  }
  {
    Fixture f;
    f.http->answer = {500, {}, "", ""};
    EXPECT_EQ(f.run({}, {}, ResponseFormat::Parquet).error, "API request failed with status 500 Internal Server Error: ");
  }
  {
    Fixture f;  // head arrived, body unreadable
    http::Error e;
    e.kind = http::ErrorKind::Body;
    e.status = 502;
    f.http->fail = e;
    EXPECT_EQ(f.run().error, "API request failed with status 502 Bad Gateway: Unknown error");
    e.status = 200;
    f.http->fail = e;
    EXPECT_TRUE(f.run().error.starts_with("Failed to parse JSON response: request or response body error"));
    EXPECT_TRUE(f.run({}, {}, ResponseFormat::Csv).error.starts_with("Failed to read response text: "));
    EXPECT_TRUE(f.run({}, {}, ResponseFormat::Parquet).error.starts_with("Failed to read response bytes: "));
  }
  {
    Fixture f;
    http::Error e;
    e.kind = http::ErrorKind::Request;
    e.url = "https://u:pw@x/api/v1/calculate/single";
    e.detail = "Connection refused";
    f.http->fail = e;
    f.config.url = "https://u:pw@x";
    sink().take();
    EXPECT_EQ(f.run().error, "Request failed: error sending request for url (https://u:***@x/api/v1/calculate/single): "
                             "Connection refused");
    for (const auto& r : sink().take()) EXPECT_EQ(r.message.find("pw"), std::string::npos) << r.message;
  }
}

// The HTTP client is handed the request URL as the URL parser serializes it,
// and every record and error shows that URL with its password masked; text
// the parser refuses is handed on unchanged (the HTTP client refuses it) and
// shown with whatever follows the first ':' of its user part masked. As a
// per-call URL, text the parser refuses is refused before it is handed on.
TEST(EngineRequest, TransportGetsTheParsersUrlAndTextsShowItMasked) {
  struct Case {
    std::string url;
    std::string sent;   // the URL the HTTP client is handed
    std::string shown;  // the request URL as records and errors show it
    std::string fault = {};  // the parser's, when it refuses the base URL
  } cases[] = {
      {"http:u:PW@x", "http://u:PW@x/api/v1/calculate/single", "http://u:***@x/api/v1/calculate/single"},
      {"HTTP:\\\\u:PW@x/", "http://u:PW@x/api/v1/calculate/single", "http://u:***@x/api/v1/calculate/single"},
      {"http://u:P\tW@x", "http://u:PW@x/api/v1/calculate/single", "http://u:***@x/api/v1/calculate/single"},
      {"http://example.com\\@127.0.0.1:9/", "http://example.com/@127.0.0.1:9/api/v1/calculate/single",
       "http://example.com/@127.0.0.1:9/api/v1/calculate/single"},
      {"http://127.0.0.1:9\\@example.com/", "http://127.0.0.1:9/@example.com/api/v1/calculate/single",
       "http://127.0.0.1:9/@example.com/api/v1/calculate/single"},
      {"http://h\\u:Secret6@127.0.0.1:9/", "http://h/u:Secret6@127.0.0.1:9/api/v1/calculate/single",
       "http://h/u:Secret6@127.0.0.1:9/api/v1/calculate/single"},
      {std::string("http://127.0.0.1:9\0:PW@example.com/", 35),
       "http://127.0.0.1:9%00%3APW@example.com/api/v1/calculate/single",
       "http://127.0.0.1:***@example.com/api/v1/calculate/single"},
      {"HTTP://X:80/a/../b c", "http://x/b%20c/api/v1/calculate/single", "http://x/b%20c/api/v1/calculate/single"},
      {"//u:PW@127.0.0.1:9/", "//u:PW@127.0.0.1:9/api/v1/calculate/single",
       "//u:***@127.0.0.1:9/api/v1/calculate/single", "relative URL without a base"},
      {"file://u:PW@host/x", "file://u:PW@host/x/api/v1/calculate/single",
       "file://u:***@host/x/api/v1/calculate/single", "invalid domain character"},
      {"u:PW@127.0.0.1:9", "u:PW@127.0.0.1:9/api/v1/calculate/single", "u:***@127.0.0.1:9/api/v1/calculate/single"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Fixture f;
    f.config.url = c.url;
    f.http->answer = {404, {}, "no such view", ""};
    sink().take();
    EXPECT_EQ(f.run().error, "API request failed with status 404 Not Found: no such view");
    ASSERT_EQ(f.http->seen.size(), 1u);
    EXPECT_EQ(f.http->seen[0].url_text(), c.sent);
    auto logs = sink().take();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0].message, "POST " + c.shown + " \xE2\x80\x94 target=a, nodes=1, format=Json");
    EXPECT_EQ(logs[1].message, "Response from " + c.shown + " \xE2\x80\x94 status=404 Not Found");
    EXPECT_EQ(logs[2].message,
              "API request failed \xE2\x80\x94 url=" + c.shown + ", status=404 Not Found, body=no such view");

    http::Error e;  // as the HTTP client reports a failure for this URL
    e.kind = http::ErrorKind::Builder;
    e.url = c.sent;
    f.http->fail = e;
    EXPECT_EQ(f.run().error, "Request failed: builder error for url (" + c.shown + ")");
    logs = sink().take();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().message, "Request to " + c.shown + " failed: builder error for url (" + c.shown + ")");
    // The per-call URL goes the same way, or fails with the same error
    // before it is handed on.
    f.config.url = "https://configured.invalid";
    f.http->seen.clear();
    ExecuteOptions per_call;
    per_call.url = c.url;
    EngineOutcome out = f.run({}, {}, ResponseFormat::Json, per_call);
    if (c.fault.empty()) {
      ASSERT_EQ(f.http->seen.size(), 1u);
      EXPECT_EQ(f.http->seen[0].url_text(), c.sent);
    } else {
      EXPECT_TRUE(f.http->seen.empty());
      // Named as the caller gave it: the URL joined from it is never requested.
      std::string named = c.url;
      named.replace(named.find("PW"), 2, "***");
      EXPECT_EQ(out.error, "Request failed: builder error for url (" + named + "): " + c.fault);
    }
    for (const auto& r : sink().take()) EXPECT_EQ(r.message.find("PW"), std::string::npos) << r.message;
  }
}

// A per-call base URL that TavloConfig would refuse as the configured one is
// not sent: the request fails with the fault, naming the URL as given, and
// records show the request URL as joined; both with the password masked.
TEST(EngineRequest, PerCallBaseUrlWithAFaultIsNotSent) {
  struct Case {
    std::string url;
    std::string named;  // in the error
    std::string shown;  // in the records
    std::string fault;
  } cases[] = {
      {"http://h/b?x=1", "http://h/b?x=1", "http://h/b?x=1/api/v1/calculate/single", "a base URL cannot have a query"},
      {"http://u:PW@h/?", "http://u:***@h/?", "http://u:***@h/?/api/v1/calculate/single",
       "a base URL cannot have a query"},
      {"http://h/x?#", "http://h/x?#", "http://h/x?#/api/v1/calculate/single", "a base URL cannot have a query"},
      {"http://h/#frag/", "http://h/#frag/", "http://h/#frag/api/v1/calculate/single",
       "a base URL cannot have a fragment"},
      {"http://h#", "http://h#", "http://h#/api/v1/calculate/single", "a base URL cannot have a fragment"},
      // Joined, "http:/api/..." would read as the host "api".
      {"http://", "http://", "http:/api/v1/calculate/single", "empty host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Fixture f;
    f.config.url = "https://configured.invalid";
    ExecuteOptions per_call;
    per_call.url = c.url;
    sink().take();
    const std::string failure = "builder error for url (" + c.named + "): " + c.fault;
    EXPECT_EQ(f.run({}, {}, ResponseFormat::Json, per_call).error, "Request failed: " + failure);
    EXPECT_TRUE(f.http->seen.empty());
    auto logs = sink().take();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].message, "POST " + c.shown + " \xE2\x80\x94 target=a, nodes=1, format=Json");
    EXPECT_EQ(logs[1].message, "Request to " + c.shown + " failed: " + failure);
  }
  // The URL's fault is the one reported when the body cannot be written either.
  {
    Fixture f;
    std::vector<Node> unwritable = nodes(kOneNode);
    unwritable[0].spec.payload = GenericNodeHandle(nullptr);
    EXPECT_EQ(execute_request(f.client(), unwritable, "a", {}, {}, ResponseFormat::Json, {}).error,
              "Request failed: builder error: node group has been moved out");
    ExecuteOptions per_call;
    per_call.url = "http://h/b?x=1";
    EXPECT_EQ(execute_request(f.client(), unwritable, "a", {}, {}, ResponseFormat::Json, per_call).error,
              "Request failed: builder error for url (http://h/b?x=1): a base URL cannot have a query");
    EXPECT_TRUE(f.http->seen.empty());
  }
  // A '?' or '#' that is percent-encoded is part of the path.
  for (std::string_view url : {"http://h/x%3F", "http://h/%23"}) {
    Fixture f;
    ExecuteOptions per_call;
    per_call.url = std::string(url);
    ASSERT_TRUE(f.run({}, {}, ResponseFormat::Json, per_call).ok()) << url;
    ASSERT_EQ(f.http->seen.size(), 1u);
  }
}

TEST(EngineRequest, LogRecords) {
  Fixture f;
  f.config.url = "https://e.x";
  ParamMap params;
  params["b"] = json::Value(std::int64_t{1});
  params["a\"q"] = json::Value("secret value");
  sink().take();
  ASSERT_TRUE(f.run(params, {}, ResponseFormat::Csv).ok());
  auto logs = sink().take();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].target, "_tavlo_rs::api_client");
  EXPECT_EQ(logs[0].level, log::Level::Info);
  EXPECT_EQ(logs[0].message, "POST https://e.x/api/v1/calculate/single \xE2\x80\x94 target=a, nodes=1, format=Csv");
  EXPECT_EQ(logs[1].level, log::Level::Debug);
  EXPECT_EQ(logs[1].message, R"(  params: ["a\"q", "b"])");
  EXPECT_EQ(logs[2].message, "Response from https://e.x/api/v1/calculate/single \xE2\x80\x94 status=200 OK");
  // No params: no params record.
  ASSERT_TRUE(f.run().ok());
  EXPECT_EQ(sink().take().size(), 2u);
}

// Over a real socket: the build failures happen after authentication and
// reach nothing; the tenant with a line feed is refused before sending.
TEST(EngineRequest, BuildFailuresWithTheCurlClient) {
  tavlo::testing::LocalHttpServer server([](const tavlo::testing::ServedRequest&) { return tavlo::testing::ServedAnswer{}; });
  auto http = http::make_curl_client({}).client;
  struct Case {
    std::string url;
    std::optional<std::string> tenant;
  } cases[] = {{"", std::nullopt}, {"///", std::nullopt}, {"ftp://127.0.0.1:" + std::to_string(server.port()), std::nullopt},
               {server.base_url(), std::string("a\nb")}};
  for (const Case& c : cases) {
    TavloClientConfig config;
    config.url = c.url;
    config.tenant = c.tenant;
    auto client = std::make_shared<TavloApiClient>(config, nullptr, nullptr, http);
    sink().take();
    EngineOutcome out = execute_request(client, nodes(kOneNode), "a", {}, {}, ResponseFormat::Json, {});
    EXPECT_TRUE(out.error.starts_with("Request failed: builder error")) << out.error;
    auto logs = sink().take();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().level, log::Level::Warn);
    EXPECT_TRUE(logs.back().message.starts_with("Request to ")) << logs.back().message;
  }
  EXPECT_TRUE(server.requests().empty());
}

// A CSV request through the curl client to a server that answers with
// `reply`, byte for byte.
EngineOutcome csv_answered_with(std::string reply) {
  tavlo::testing::RawReplyServer server(std::move(reply));
  TavloClientConfig config;
  config.url = server.base_url();
  auto http = http::make_curl_client(http_options_for(config)).client;
  auto client = std::make_shared<TavloApiClient>(config, nullptr, nullptr, http);
  return execute_request(client, nodes(kOneNode), "a", {}, {}, ResponseFormat::Csv, {});
}

// A charset named only in the trailer after a chunked body is not the
// body's: the CSV text is read as UTF-8.
TEST(EngineRequest, TrailerFieldsDoNotChooseTheCharset) {
  EngineOutcome out = csv_answered_with(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\na\n1\n\r\n0\r\n"
      "Content-Type: text/csv; charset=utf-16le\r\n\r\n");
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.result->kind, EngineResult::Kind::Text);
  EXPECT_EQ(out.result->data, "a\n1\n");
}

// The charset comes from the final head as libcurl parsed it, the first
// Content-Type deciding: a folded line continues the field, and heads with
// bare-LF line ends are read; a trailer line that starts with a blank does not continue the head's
// last field. A head that is cut off, or whose status line is not one,
// fails the request. "a\xe9" is "a\u00e9" in latin1.
TEST(EngineRequest, CharsetIsReadFromTheFinalHeadAsLibcurlParsedIt) {
  const struct {
    const char* reply;
    const char* text;   // the answer's text, when it succeeds
    const char* error;  // the end of the error text, when it fails
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/csv;\r\n charset=latin1\r\nContent-Length: 2\r\n\r\na\xe9", "a\u00e9", ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/csv; charset=latin1\r\n"
       "Content-Type: text/csv; charset=utf-16le\r\nContent-Length: 2\r\n\r\na\xe9",
       "a\u00e9", ""},
      {"HTTP/1.1 200 OK\nContent-Type: text/csv; charset=latin1\nContent-Length: 2\n\na\xe9", "a\u00e9", ""},
      // An interim head's charset is not the answer's.
      {"HTTP/1.1 103 Early Hints\r\nContent-Type: text/csv; charset=latin1\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\na\xe9",
       "a\ufffd", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/csv\r\n\r\n2\r\na\xe9\r\n0\r\n"
       " ; charset=iso-8859-1\r\n\r\n",
       "a\ufffd", ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/csv; charset=latin1\r\n", "",
       "the response ended inside its head: the connection closed before the line that ends it"},
      {"http/1.1 200 OK\r\nContent-Type: text/csv; charset=latin1\r\nContent-Length: 2\r\n\r\na\xe9", "",
       "the response's status line is not an HTTP/1.x status line: \"http/1.1 200 OK\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EngineOutcome out = csv_answered_with(c.reply);
    if (*c.error != '\0') {
      EXPECT_TRUE(out.error.starts_with("Request failed: error sending request for url (")) << out.error;
      EXPECT_TRUE(out.error.ends_with(c.error)) << out.error;
      continue;
    }
    EXPECT_TRUE(out.ok()) << out.error;
    if (!out.ok()) continue;
    EXPECT_EQ(out.result->data, c.text);
  }
}

TEST(EngineRequest, RealRoundTripWithTimeoutOverride) {
  tavlo::testing::LocalHttpServer server([](const tavlo::testing::ServedRequest& r) {
    if (r.body.find("slow") != std::string::npos)
      return tavlo::testing::ServedAnswer{200, "OK", {}, "{}", std::chrono::milliseconds(2500)};
    return tavlo::testing::ServedAnswer{200, "OK", {{"Content-Type", "application/json"}}, R"({"result":{"n":1}})"};
  });
  TavloClientConfig config;
  config.url = server.base_url() + "/";
  config.timeout_seconds = 120;
  auto http = http::make_curl_client(http_options_for(config)).client;
  auto client = std::make_shared<TavloApiClient>(config, nullptr, nullptr, http);
  EngineOutcome ok = execute_request(client, nodes(kOneNode), "a", {}, {}, ResponseFormat::Json, {});
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(ok.result->data, R"({"result":{"n":1}})");
  ExecuteOptions options;
  options.timeout = 1;
  EngineOutcome late = execute_request(client, nodes(kOneNode), "slow", {}, {}, ResponseFormat::Json, options);
  EXPECT_TRUE(late.error.starts_with("Request failed: error sending request")) << late.error;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/v1/calculate/single");
  EXPECT_EQ(*seen[0].header("accept"), "application/json");
  EXPECT_EQ(*seen[0].header("content-type"), "application/json");
}

}  // namespace

namespace {

TEST(EngineRequest, InsideARuntimeRunsOnABridgeThreadWithTheSameResult) {
  tavlo::testing::LocalHttpServer server([](const tavlo::testing::ServedRequest&) {
    return tavlo::testing::ServedAnswer{200, "OK", {}, R"({"result":[1,"x"]})"};
  });
  TavloClientConfig config;
  config.url = server.base_url();
  auto http = http::make_curl_client(http_options_for(config)).client;
  auto client = std::make_shared<TavloApiClient>(config, nullptr, nullptr, http);
  auto request = [&] {
    return execute_request(client, nodes(kOneNode), "a", {}, {}, ResponseFormat::Json, {});
  };
  auto plain = runtime::block_on_shared<EngineOutcome>(request);
  std::size_t bridges = runtime::bridge_threads_started();
  runtime::RuntimeContext inside;
  auto bridged = runtime::block_on_shared<EngineOutcome>(request);
  EXPECT_EQ(runtime::bridge_threads_started(), bridges + 1);
  ASSERT_TRUE(plain.ok() && bridged.ok());
  ASSERT_TRUE(plain.value->ok() && bridged.value->ok()) << plain.value->error << bridged.value->error;
  EXPECT_EQ(plain.value->result->data, bridged.value->result->data);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
