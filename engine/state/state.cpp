#include "engine/state/state.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/core/refusal.hpp"
#include "platform/pyfmt/pyfmt.hpp"

#include "engine/store/db.hpp"

namespace selvarin {

AppState state;

BusEvent make_event(std::string_view type, nlohmann::ordered_json payload) {
  BusEvent event = BusEvent::object();
  event["type"] = std::string(type);
  event["payload"] = std::move(payload);
  return event;
}

QueuedEventPtr share_event(BusEvent event) {
  auto shared = std::make_shared<QueuedEvent>();
  shared->text = pyfmt::dumps_compact(event);
  shared->event = std::move(event);
  return shared;
}

bool SubscriberQueue::put(QueuedEventPtr event) {
  if (closed_) return false;
  const std::size_t size = event->text.size();
  if (items_.size() >= max_events || (!items_.empty() && bytes_ + size > max_bytes)) {
    close();
    if (const std::function<void()> overflow = std::move(on_overflow)) overflow();
    return false;
  }
  bytes_ += size;
  items_.push_back(std::move(event));
  if (!ready_.is_set()) ready_.set();
  return true;
}

boost::asio::awaitable<std::optional<QueuedEventPtr>> SubscriberQueue::next(
    async::Clock& clock, async::Duration timeout) {
  if (!ready_.is_set()) {
    // Named before testing: g++ 12 miscompiles a negated co_await in a condition.
    const bool ready = co_await ready_.wait_for(clock, timeout);
    if (!ready) co_return std::nullopt;
  }
  // A second consumer woken by the same put may find the queue drained; for it
  // this is a time-out. The feed has one consumer per queue.
  if (closed_ || items_.empty()) co_return std::nullopt;
  QueuedEventPtr event = std::move(items_.front());
  items_.pop_front();
  bytes_ -= event->text.size();
  if (items_.empty()) ready_.clear();
  co_return event;
}

void SubscriberQueue::close() {
  closed_ = true;
  // Swapped out rather than cleared: a deque keeps its blocks otherwise.
  std::deque<QueuedEventPtr>().swap(items_);
  bytes_ = 0;
  ready_.set();
}

AppState::AppState() {
  activity_writer = [](Database& db, const std::string& session_id,
                       const nlohmann::ordered_json& payload) {
    db.add_session_activity(session_id, payload);
  };
}

AppState::~AppState() = default;

boost::asio::awaitable<void> AppState::broadcast(BusEvent event) {
  // Agent activity is the running session's history, whoever produced it: a
  // tick, a chat turn meanwhile, or a route.
  if (db && activity_writer && trading_worker != nullptr && event.is_object()) {
    const auto type = event.find("type");
    const auto payload = event.find("payload");
    if (type != event.end() && type->is_string() && *type == "agent_activity" &&
        payload != event.end() && payload->is_object() && trading_worker->running()) {
      const std::string session_id = trading_worker->session_id();
      if (!session_id.empty()) {
        try {
          activity_writer(*db, session_id, *payload);
        } catch (const boost::system::system_error& e) {
          if (e.code() == boost::asio::error::operation_aborted) throw;
        } catch (...) {
          // A failed write (a closed database, a full disk) must not cost the
          // subscribers their event.
        }
      }
    }
  }

  if (event_subscribers.empty()) co_return;
  const QueuedEventPtr shared = share_event(std::move(event));
  std::vector<std::shared_ptr<SubscriberQueue>> failed;
  for (const auto& queue : event_subscribers) {
    if (queue && !queue->put(shared)) failed.push_back(queue);
  }
  for (const auto& queue : failed) unsubscribe(queue);
}

std::shared_ptr<mt5::MT5Client> AppState::ensure_mt5() {
  if (!mt5) {
    if (!mt5_factory) {
      throw Refusal(
          "MetaTrader 5 terminal interface unavailable. Install MetaTrader 5 and its client "
          "package on Windows.");
    }
    auto client = mt5_factory();
    if (!client) {
      throw Refusal(
          "MetaTrader 5 terminal interface unavailable. Install MetaTrader 5 and its client "
          "package on Windows.");
    }
    mt5 = std::move(client);
  }
  return mt5;
}

void AppState::notify_approvals_changed() {
  approval_changed.set();
}

std::optional<std::string> AppState::approval_of_call(std::string_view call_id) const {
  if (call_id.empty()) return std::nullopt;
  for (const ApprovedCall& call : approved_calls)
    if (call.call_id == call_id) return call.approval_id;
  return std::nullopt;
}

std::shared_ptr<SubscriberQueue> AppState::subscribe() {
  auto queue = std::make_shared<SubscriberQueue>();
  event_subscribers.push_back(queue);
  return queue;
}

void AppState::unsubscribe(const std::shared_ptr<SubscriberQueue>& queue) {
  std::erase(event_subscribers, queue);
}

}  // namespace selvarin
