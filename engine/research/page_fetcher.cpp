/*
 * Fetches a page over HTTP(S) and returns its cleaned text as a JSON result. fetch_url_text checks
 * the URL and runs fetch under one Timeout for the whole exchange; fetch builds a Client whose
 * connect_addresses hook is checked_addresses and follows the redirect chain itself, one request
 * per hop, until an answer that is not a followed redirect. A 2xx body is read up to the cap,
 * decoded by its declared charset and cleaned; every other outcome becomes {"ok": false}, and only
 * cancellation is rethrown.
 */
#include "engine/research/page_fetcher.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/research/deadline.hpp"
#include "engine/research/page_text.hpp"
#include "engine/research/page_url.hpp"
#include "platform/http/client_url.hpp"

namespace selvarin::research {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

Json failure(std::string error) {
  return Json{{"ok", false}, {"error", std::move(error)}};
}

// The url given is the one the caller asked for, not where redirects ended.
Json success(const std::string& url, std::string text) {
  Json out = Json::object();
  out["ok"] = true;
  out["url"] = url;
  out["text"] = std::move(text);
  return out;
}

// The text of an answer outside the success range, as the model expects to
// read it ("404 Client Error: Not Found for url: ...").
std::string status_error(int status, const std::string& reason, const std::string& url) {
  // Any status below 500 reads as a client error, e.g. 404 "Not Found" gives "404 Client Error:
  // Not Found for url: ..." and a 302 without Location gives "302 Client Error: ...".
  const char* kind = status >= 500 ? "Server Error" : "Client Error";
  return std::to_string(status) + " " + kind + ": " + reason + " for url: " + url;
}

}  // namespace

asio::awaitable<Json> PageFetcher::fetch_url_text(std::string url, std::int64_t max_chars) {
  using namespace asio::experimental::awaitable_operators;
  const std::optional<std::string> request_url = page_request_url(url);
  if (!request_url) co_return failure(NOT_HTTP_ERROR);
  try {
    // The message shows whole seconds: 20000 ms reads "20 s", and a limit under 1000 ms reads "0
    // s".
    const std::string what =
        "Timed out after " + std::to_string(options_.timeout.count() / 1000) + " s reading " + url;
    Json out = co_await within(options_.timeout, fetch(url, *request_url, max_chars), what);
    co_return out;
  } catch (const boost::system::system_error& e) {
    // Only cancellation escapes; other system errors and Timeout, a runtime_error, become results.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return failure(e.what());
  } catch (const std::exception& e) {
    co_return failure(e.what());
  }
}

// One request of the chain, after its host passed the address rule; the body
// is left to read.
asio::awaitable<http::StreamedResponse> PageFetcher::request(http::Client& client,
                                                             const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  req.headers.push_back(http::HeaderField{"User-Agent", RESEARCH_USER_AGENT});
  // The client must not follow redirects itself, or a hop would skip the scheme check in fetch.
  req.follow_redirects = false;
  req.total_timeout = options_.timeout;
  http::StreamedResponse opened = co_await client.open(std::move(req));
  co_return opened;
}

// The body as received, up to the cap; what lies beyond it is never read.
// Bytes are kept as they are (no line breaks rebuilt), so a page in a
// charset with wide characters, UTF-16 say, decodes as sent.
asio::awaitable<std::string> PageFetcher::read_capped(http::StreamedResponse& resp) {
  // At most max_body_bytes are read; closing right after drops the rest unread.
  std::string body = co_await resp.read_at_most(options_.max_body_bytes);
  resp.close();
  co_return body;
}

asio::awaitable<Json> PageFetcher::fetch(const std::string& url, const std::string& request_url,
                                         std::int64_t max_chars) {
  http::ClientOptions client_options = options_.client;
  // The copy's body cap and timeout are overwritten, so options_.client cannot raise them.
  client_options.max_body_bytes = options_.max_body_bytes;
  client_options.total_timeout = options_.timeout;
  client_options.connect_addresses = [resolve = options_.resolve,
                                      allow = options_.allow](const std::string& host) {
    return checked_addresses(host, resolve, allow);
  };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  http::Client client(executor, client_options);

  std::string current = request_url;
  std::optional<std::string> error;
  std::optional<http::StreamedResponse> resp;
  // Hop 0 is the first request; with max_redirects 10, ten redirects are followed and a redirect
  // on the eleventh answer ends in the "Exceeded 10 redirects." error.
  for (int hop = 0;; ++hop) {
    // Each redirect target is checked again; a hop to a scheme page_request_url rejects ends with
    // NOT_HTTP_ERROR.
    std::optional<std::string> checked = page_request_url(current);
    if (!checked) {
      error = NOT_HTTP_ERROR;
      break;
    }
    current = std::move(*checked);
    http::StreamedResponse opened = co_await request(client, current);
    resp.emplace(std::move(opened));
    const auto location = resp->header("Location");
    // A redirect status with no or an empty Location is taken as the final answer and judged by
    // the status check below.
    if (!http::is_followed_redirect(resp->status()) || !location || location->empty()) break;
    resp->close();
    if (hop >= options_.max_redirects) {
      error = "Exceeded " + std::to_string(options_.max_redirects) + " redirects.";
      break;
    }
    // A relative Location is resolved against the URL that answered with it.
    current = http::resolve_redirect(current, *location);
  }
  // resp is always set when error is not: the only break without an error comes after emplace.
  if (!error && (resp->status() < 200 || resp->status() >= 300)) {
    error = status_error(resp->status(), resp->reason(), current);
  }
  Json out;
  if (error) {
    out = failure(*error);
  } else {
    const std::string raw = co_await read_capped(*resp);
    const auto content_type = resp->header("Content-Type");
    // A missing Content-Type gives no charset, so the body is taken as UTF-8.
    const std::string body = decode_body(raw, declared_charset(content_type.value_or("")));
    out = success(url, cut_chars(clean_page_text(body), max_chars));
  }
  co_return out;
}

}  // namespace selvarin::research
