#include "engine/api/feed.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/auth.hpp"
#include "engine/state/state.hpp"

namespace selvarin::api {

namespace {

constexpr std::size_t MAX_BATCH = 256;
// A write takes more events after its first only while it holds fewer bytes
// than this: what a client that stopped reading pins beyond its queue.
constexpr std::size_t MAX_BATCH_BYTES = 1024 * 1024;

// Removes the socket's queue however the handler ends: return, failure or
// cancellation when the peer vanishes.
struct Subscription {
  std::shared_ptr<SubscriberQueue> queue = state.subscribe();
  Subscription() = default;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() {
    queue->on_overflow = nullptr;
    state.unsubscribe(queue);
  }
};

}  // namespace

boost::asio::awaitable<void> websocket_endpoint(async::Clock& clock, http::Request& req,
                                                http::WebSocketUpgrade& upgrade) {
  const std::optional<std::string> token = req.query_text("token");
  const std::string& expected = state.secrets.auth_token;
  if (expected.empty() || !token || !tokens_equal(*token, expected)) co_return;

  http::WebSocket ws = co_await upgrade.accept();
  Subscription subscription;
  // A write still waiting when the queue overflows waits for a client that
  // does not read: no close frame could pass the frame stuck in front of it,
  // so the connection just ends, and the write with it.
  subscription.queue->on_overflow = [&ws] {
    if (ws.writing()) ws.abort();
  };
  co_await ws.send_text(CONNECTED_FRAME);
  std::vector<QueuedEventPtr> batch;
  std::vector<std::string_view> texts;
  for (;;) {
    // The wait starts again after every frame, so a ping follows only silence.
    const std::optional<QueuedEventPtr> event =
        co_await subscription.queue->next(clock, PING_AFTER);
    if (!event) {
      if (subscription.queue->closed()) {
        // Overflow: the client fell too far behind; it reconnects and refreshes.
        ws.set_close_code(1008);
        co_return;
      }
      co_await ws.send_text(PING_FRAME);
      continue;
    }
    // Whatever else is queued already goes out in the same write.
    batch.assign(1, *event);
    std::size_t batch_bytes = (*event)->text.size();
    while (batch.size() < MAX_BATCH && batch_bytes < MAX_BATCH_BYTES &&
           subscription.queue->size() > 0) {
      const std::optional<QueuedEventPtr> more = co_await subscription.queue->next(clock, {});
      if (!more) break;
      batch_bytes += (*more)->text.size();
      batch.push_back(*more);
    }
    texts.clear();
    for (const auto& e : batch) texts.push_back(e->text);
    co_await ws.send_texts(texts);
    batch.clear();
  }
}

}  // namespace selvarin::api
