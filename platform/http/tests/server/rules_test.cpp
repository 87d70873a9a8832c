// The pure rules of the framework: query and path text, typed conversion, JSON
// bodies, the cross-origin policy and routing.
#include <gtest/gtest.h>

#include <string>

#include "platform/http/server_app.hpp"
#include "platform/http/server_cors.hpp"
#include "platform/http/server_hosts.hpp"
#include "platform/http/server_params.hpp"

namespace selvarin::http {
namespace {

// parse_query decodes both names and values. When a name repeats, the later pair wins: "a" is 1
// and then 2, so the lookup gives "2". A name with no "=" ("b") is present with an empty value.
TEST(QueryText, DecodesPercentAndPlusAndLastValueWins) {
  const QueryPairs pairs = parse_query("a=1&token=x%2By+z&b&&a=2&%74oken=last%20one&bad=%zz%4");
  // The ASSERT stops the test here if parsing lost "a", so the dereference below never touches a
  // null pointer.
  ASSERT_NE(find_query_value(pairs, "a"), nullptr);
  EXPECT_EQ(*find_query_value(pairs, "a"), "2");
  EXPECT_EQ(*find_query_value(pairs, "token"), "last one");  // the encoded name counts too
  EXPECT_EQ(*find_query_value(pairs, "b"), "");
  EXPECT_EQ(*find_query_value(pairs, "bad"), "%zz%4");  // malformed escapes stay as they are
  // A name that never appeared gives a null pointer, not an empty string, so absent and empty
  // ("b") stay apart.
  EXPECT_EQ(find_query_value(pairs, "missing"), nullptr);
  // In a path "+" is a plus and an encoded slash stays inside its segment.
  EXPECT_EQ(percent_decode("a+b%2Fc", false), "a+b/c");
}

// Each case either converts with no error or fails with exactly one error whose loc is the source
// and name passed in. A plain integer fails when out of range: "9223372036854775808" is INT64_MAX
// + 1. A clamped_integer saturates instead: "-9223372036854775809" gives INT64_MIN.
TEST(ParamConversion, TypesAndTheirErrors) {
  struct Case {
    std::string text;
    ParamType type;
    Json expected;  // null: an error of `error_type`
    std::string error_type;
  };
  // clamped_integer still needs integer syntax, so "1e3" and a lone "-" fail; only the range is
  // forgiven. A number rejects "inf" as finite_number, not float_parsing. A boolean ignores case
  // ("YES"), and text accepts even the empty string.
  const Case cases[] = {
      {"42", ParamType::integer, 42, ""},
      {"-9223372036854775808", ParamType::integer, INT64_MIN, ""},
      {"+7", ParamType::integer, 7, ""},
      {"9223372036854775808", ParamType::integer, nullptr, "int_parsing"},
      {"1.0", ParamType::integer, nullptr, "int_parsing"},
      {"", ParamType::integer, nullptr, "int_parsing"},
      {" 1", ParamType::integer, nullptr, "int_parsing"},
      {"100000000000000000000", ParamType::clamped_integer, INT64_MAX, ""},
      {"-100000000000000000000", ParamType::clamped_integer, INT64_MIN, ""},
      {"-9223372036854775809", ParamType::clamped_integer, INT64_MIN, ""},
      {"48", ParamType::clamped_integer, 48, ""},
      {"1e3", ParamType::clamped_integer, nullptr, "int_parsing"},
      {"-", ParamType::clamped_integer, nullptr, "int_parsing"},
      {"2.5", ParamType::number, 2.5, ""},
      {"-1e3", ParamType::number, -1000.0, ""},
      {"inf", ParamType::number, nullptr, "finite_number"},
      {"abc", ParamType::number, nullptr, "float_parsing"},
      {"YES", ParamType::boolean, true, ""},
      {"off", ParamType::boolean, false, ""},
      {"maybe", ParamType::boolean, nullptr, "bool_parsing"},
      {"", ParamType::text, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    validate::Errors errors;
    // "query" and "n" are the loc this conversion stamps on any error it adds, which the check
    // below compares against.
    auto value = convert_param(c.text, c.type, "query", "n", errors);
    if (c.expected.is_null()) {
      EXPECT_FALSE(value.has_value());
      // ASSERT rather than EXPECT, so errors[0] is only read when it exists.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].type, c.error_type);
      EXPECT_EQ(errors[0].loc, Json::array({"query", "n"}));
    } else {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, c.expected);
      EXPECT_TRUE(errors.empty());
    }
  }
  // The message text is checked once on its own, with a path source this time, because the table
  // above compares only the type and loc.
  validate::Errors errors;
  convert_param("x", ParamType::integer, "path", "ticket", errors);
  EXPECT_EQ(errors[0].msg, "Input should be a valid integer, unable to parse string as an integer");
}

// An empty content type counts as JSON. Parameters after ";" and letter case are ignored, and a
// "+json" suffix is accepted. "application/jsonx" shows that starting with "application/json" is
// not enough.
TEST(JsonBody, ContentTypeDecidesWhetherTheBodyIsJson) {
  for (const char* t :
       {"", "application/json", "Application/JSON; charset=utf-8", "application/merge-patch+json"})
    EXPECT_TRUE(is_json_content_type(t)) << t;
  for (const char* t : {"text/plain", "application/x-www-form-urlencoded",
                        "multipart/form-data; boundary=x", "application/jsonx", "json"})
    EXPECT_FALSE(is_json_content_type(t)) << t;
}

// Every rejection yields one error at loc ["body"] with the fixed message for its type. "null"
// counts as missing, like an empty body. Valid JSON under text/plain is a type error, not a decode
// error. Non-finite or out-of-range numbers and a string holding a byte that is not UTF-8 fail to
// decode.
TEST(JsonBody, RejectionsCarryTypeLocAndMessageOnly) {
  struct Case {
    std::string body;
    std::string content_type;
    std::string type;
    std::string msg;
  };
  // 300 opening brackets and then 300 closing ones make well-formed JSON. It must still be refused
  // as json_invalid, so the parser's nesting limit lies below 300.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const Case cases[] = {
      {"", "application/json", "missing", "Field required"},
      {"null", "application/json", "missing", "Field required"},
      {R"({"a":1})", "text/plain", "model_attributes_type",
       "Input should be a valid dictionary or object to extract fields from"},
      {R"({"a":)", "", "json_invalid", "JSON decode error"},
      {R"({"a":NaN})", "application/json", "json_invalid", "JSON decode error"},
      {R"({"a":Infinity})", "application/json", "json_invalid", "JSON decode error"},
      {R"({"a":1e400})", "application/json", "json_invalid", "JSON decode error"},
      {"{\"a\":\"\xff\"}", "application/json", "json_invalid", "JSON decode error"},
      {deep, "application/json", "json_invalid", "JSON decode error"},
  };
  for (const auto& c : cases) {
    // Only the first 20 bytes go into the trace, so the 600-byte nesting case does not flood the
    // failure output.
    SCOPED_TRACE(c.body.substr(0, 20));
    validate::Errors errors;
    EXPECT_FALSE(parse_json_body(c.body, c.content_type, errors).has_value());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].type, c.type);
    EXPECT_EQ(errors[0].loc, Json::array({"body"}));
    EXPECT_EQ(errors[0].msg, c.msg);
  }
  validate::Errors errors;
  // Brackets inside strings do not count as nesting; duplicate keys: the last wins.
  auto ok = parse_json_body(R"({"s":"[[[[[[[[","k":1,"k":2})", "", errors);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["k"], 2);
  EXPECT_TRUE(errors.empty());
}

// prefix_locs puts "body" in front of each loc, integer indices included. The compact dump fixes
// key order as type, loc, msg, and no input value is echoed.
TEST(ValidationBody, PrefixesLocsAndNeverCarriesInput) {
  validate::Errors errors{
      {"missing", Json::array({"risk", "max_lot"}), "Field required"},
      {"int_type", Json::array({"items", 0}), "Input should be a valid integer"}};
  prefix_locs(errors, "body");
  EXPECT_EQ(
      dump_compact(validation_error_body(errors)),
      R"({"detail":[{"type":"missing","loc":["body","risk","max_lot"],"msg":"Field required"},)"
      R"({"type":"int_type","loc":["body","items",0],"msg":"Input should be a valid integer"}]})");
}

TEST(Cors, ExactOriginsAndTheLoopbackPattern) {
  CorsPolicy policy{{"selvarin://localhost", "http://localhost:1420"},
                    {"localhost", "127.0.0.1", "selvarin.localhost"}};
  for (const char* o : {"selvarin://localhost", "http://localhost:1420", "http://localhost:3000",
                        "http://127.0.0.1", "https://selvarin.localhost", "https://127.0.0.1:8443"})
    EXPECT_TRUE(policy.allows(o)) << o;
  // An empty or non-numeric port is refused, as are a host that only begins with an allowed name,
  // an uppercase scheme and the literal origin "null".
  for (const char* o : {"", "http://example.com", "http://localhost.evil.com", "http://localhost:",
                        "http://localhost:80a", "ftp://localhost", "http://127.0.0.1.nip.io",
                        "HTTP://localhost", "selvarin://localhost:1", "null"})
    EXPECT_FALSE(policy.allows(o)) << o;

  // An allowed preflight echoes the origin and the requested header list unchanged. It names every
  // method in alphabetical order and lets the browser cache the answer for 600 seconds.
  const Response granted =
      policy.preflight("http://localhost:5173", "x-selvarin-token, content-type");
  EXPECT_EQ(granted.status, 200u);
  EXPECT_EQ(granted.body, "OK");
  const HeaderList expected{
      {"Access-Control-Allow-Origin", "http://localhost:5173"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT"},
      {"Access-Control-Allow-Headers", "x-selvarin-token, content-type"},
      {"Access-Control-Max-Age", "600"},
      {"Vary", "Origin"}};
  EXPECT_EQ(granted.headers, expected);
  // A refused preflight is a plain 400 with no CORS headers at all, so the browser gets no grant
  // to read it.
  const Response refused = policy.preflight("http://evil.example", "");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "Disallowed CORS origin");
  EXPECT_TRUE(refused.headers.empty());
}

// A handler that is never run here; the routing test only needs something to register.
asio::awaitable<Response> nothing(Request&) {
  co_return Response::json(Json::object());
}

// Named hosts match with any letter case and an optional port. Loopback addresses pass without
// being listed: any 127.x.y.z, bracketed [::1] and the IPv4-mapped loopback form.
TEST(Hosts, LoopbackAddressesAndNamedHostsWithAnyPort) {
  const HostPolicy policy{{"localhost", "selvarin.localhost"}};
  for (const char* host :
       {"localhost", "LocalHost:8765", "selvarin.localhost", "selvarin.localhost:1", "127.0.0.1",
        "127.0.0.1:8765", "127.8.9.10", "[::1]", "[::1]:8765", "[::ffff:127.0.0.1]:80"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(policy.allows(host));
  }
  // The refusals include the short form "127.1", an unbracketed "::1", a port past 65535
  // ("123456"), an empty port and user info before "@". A name that only starts with "localhost"
  // also fails.
  for (const char* host :
       {"", "evil.example", "evil.example:8765", "localhost.evil.example", "127.0.0.1.nip.io",
        "localhost:", "localhost:80x", "localhost:123456", "192.168.1.2", "0.0.0.0", "[::2]",
        "[::1", "[::1]x", "::1", "127.1", "localhost@evil.example"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(policy.allows(host));
  }
}

// Router prefixes join onto each route path. route_path reports either the matched route or, when
// nothing matched, the Allow list. That list is empty when no route has that path at all, and
// holds the other methods when the path matched but the method did not.
TEST(Routing, PrefixesEmptyPathsOrderAndMethods) {
  App app("t", "1");
  Router chat = app.include_router("/chat");
  // An empty route path registers at the prefix itself, "/chat", and not at "/chat/".
  chat.post("").handle(nothing);
  chat.post("/sessions/new").handle(nothing);
  chat.del("/sessions/{session_id}").handle(nothing);
  Router mt5 = app.include_router("/mt5");
  mt5.post("/positions/{ticket:int}/close").handle(nothing);
  app.get("/ready").handle(nothing);
  app.websocket("/ws", [](Request&, WebSocketUpgrade&) -> asio::awaitable<void> { co_return; });

  auto route_path = [&](Verb v, std::string_view p) {
    auto m = app.match(v, p);
    return m.route
               ? m.route->path + " " + std::string(boost::beast::http::to_string(m.route->method))
               : "allow:" + m.allow;
  };
  EXPECT_EQ(route_path(Verb::post, "/chat"), "/chat POST");
  EXPECT_EQ(route_path(Verb::get, "/chat"), "allow:POST");
  EXPECT_EQ(route_path(Verb::post, "/chat/"), "allow:");  // no trailing-slash leniency
  EXPECT_EQ(route_path(Verb::post, "/chat/sessions/new"), "/chat/sessions/new POST");
  // The literal "/sessions/new" route is POST only, so a DELETE to that path falls through to the
  // parameter route. Matching therefore weighs the method together with the path.
  EXPECT_EQ(route_path(Verb::delete_, "/chat/sessions/new"), "/chat/sessions/{session_id} DELETE");
  EXPECT_EQ(route_path(Verb::post, "/chat/sessions/abc"), "allow:DELETE");
  EXPECT_EQ(route_path(Verb::delete_, "/chat/sessions/"), "allow:");  // a parameter is never empty
  // The ":int" in a pattern does not stop "x" from matching. The type is only enforced later, when
  // bind_parameters converts the value.
  EXPECT_EQ(route_path(Verb::post, "/mt5/positions/x/close"),
            "/mt5/positions/{ticket:int}/close POST");
  EXPECT_EQ(route_path(Verb::get, "/ws"), "allow:");  // a WebSocket route is no HTTP route
  // The path is percent-decoded before matching, so an escaped letter still reaches "/ready".
  EXPECT_EQ(route_path(Verb::get, "/re%61dy"), "/ready GET");
  EXPECT_NE(app.match_websocket("/ws").route, nullptr);
  EXPECT_EQ(app.match_websocket("/ready").route, nullptr);

  // Path parameters are decoded per segment, so an encoded slash stays in the value.
  App typed("t", "1");
  // This route declares two path parameters, an integer query parameter with a default of 100, and
  // a required text query parameter "q".
  typed.get("/a/{name}/{n:int}")
      .query("limit", ParamType::integer, 100)
      .required_query("q", ParamType::text);
  Request::Header header;
  // The target breaks three rules at once: "nope" is not an int, "abc" is not an integer, and "q"
  // is absent.
  header.target("/a/x%2Fy/nope?limit=abc");
  Request req(header);
  auto m = typed.match(Verb::get, req.path());
  ASSERT_NE(m.route, nullptr);
  validate::Errors errors;
  // bind_parameters gathers every failure rather than stopping at the first. Path errors come
  // before query errors, and query errors follow declaration order: limit, then q.
  bind_parameters(m, req, errors);
  EXPECT_EQ(req.path_param("name"), "x/y");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].loc, Json::array({"path", "n"}));
  EXPECT_EQ(errors[1].loc, Json::array({"query", "limit"}));
  EXPECT_EQ(errors[2].type, "missing");
  EXPECT_EQ(errors[2].loc, Json::array({"query", "q"}));
}

}  // namespace
}  // namespace selvarin::http
