// Settling an order intent: the rows a damaged or older database file gives
// back (any JSON for what was sent, the payload and the kept answer) against
// the positions a terminal reports (any comment, symbol and figures). The input
// is a JSON object {intent, positions, read, login, server} (a figure may be
// "nan", "inf" or "-inf"), or else the comment of the one position there is. Whatever it holds, a
// settlement never fails, the key read from a comment is a blank-free token of it, and what is
// settled is a journal row the database can store, told in a note that reads.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/mt5/mt5_client.hpp"
#include "engine/risk/reconcile.hpp"
#include "engine/store/db.hpp"
#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace {

using selvarin::DbJson;
using Json = nlohmann::ordered_json;

template <class T>
std::optional<T> field(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) return it->get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (it->is_number()) return it->get<double>();
    // What a terminal's figures can be and JSON cannot say.
    if (*it == "nan") return std::nan("");
    if (*it == "inf") return HUGE_VAL;
    if (*it == "-inf") return -HUGE_VAL;
  } else {
    if (it->is_number_integer()) return it->get<T>();
  }
  return std::nullopt;
}

bool all_finite(const Json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const Json& item : j)
      if (!all_finite(item)) return false;
  }
  return true;
}

void check_key(std::string_view comment) {
  const std::optional<std::string> key = selvarin::risk::comment_key(comment);
  if (!key) return;
  if (key->empty() || key->find(' ') != std::string::npos) std::abort();
  if (comment.find("#" + *key) == std::string_view::npos) std::abort();
}

selvarin::OrderIntentRow intent_of(const Json& j) {
  selvarin::OrderIntentRow r;
  r.key = field<std::string>(j, "key").value_or("k");
  r.kind = field<std::string>(j, "kind").value_or("order");
  r.created_at = field<std::string>(j, "created_at").value_or("");
  r.status = field<std::string>(j, "status").value_or("open");
  r.login = field<std::int64_t>(j, "login");
  r.server = field<std::string>(j, "server");
  r.conversation = field<std::string>(j, "conversation");
  if (j.is_object()) {
    r.payload = j.value("payload", Json());
    r.request = j.value("request", Json());
    if (j.contains("result")) r.result = j["result"];
  }
  return r;
}

selvarin::mt5::OpenPosition position_of(const Json& j) {
  selvarin::mt5::OpenPosition p;
  p.position.ticket = field<std::int64_t>(j, "ticket").value_or(0);
  p.position.symbol = field<std::string>(j, "symbol").value_or("");
  p.position.type = static_cast<int>(field<std::int64_t>(j, "type").value_or(0));
  p.position.volume = field<double>(j, "volume").value_or(0.0);
  p.position.sl = field<double>(j, "sl").value_or(0.0);
  p.position.price_open = field<double>(j, "price_open").value_or(0.0);
  p.position.profit = field<double>(j, "profit").value_or(0.0);
  p.position.tp = field<double>(j, "tp").value_or(0.0);
  p.position.magic = field<std::int64_t>(j, "magic").value_or(0);
  p.position.comment = field<std::string>(j, "comment").value_or("");
  p.opened_at = field<std::int64_t>(j, "opened_at").value_or(0);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace risk = selvarin::risk;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_key(text);
  std::optional<Json> doc = selvarin::pyfmt::parse_json_bounded<Json>(text);
  const bool from_bytes = !doc || !doc->is_object();
  if (from_bytes) {
    // The bytes as the comment of a position of the order sent (any bytes: a
    // terminal's text need not be UTF-8).
    const Json request = {{"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 0.1}};
    doc =
        Json{{"intent", {{"key", "k"}, {"request", request}, {"payload", {{"request", request}}}}},
             {"positions", Json::array()}};
  }

  const selvarin::OrderIntentRow intent = intent_of(doc->value("intent", Json()));
  risk::Evidence evidence;
  evidence.read.ok = doc->value("read", true) == true;
  for (const Json& p : doc->value("positions", Json::array())) {
    evidence.read.positions.push_back(position_of(p));
    check_key(evidence.read.positions.back().position.comment);
  }
  if (from_bytes) {
    selvarin::mt5::OpenPosition p;
    p.position = {.ticket = 1, .symbol = "EURUSD", .volume = 0.1, .comment = std::string(text)};
    evidence.read.positions.push_back(p);
  }
  evidence.login = field<std::int64_t>(*doc, "login");
  evidence.server = field<std::string>(*doc, "server");
  evidence.known_key = [](const std::string& key) { return key == "taken"; };
  evidence.half_point = [](const std::string&) { return 0.000005; };

  std::vector<std::int64_t> claimed;
  const std::optional<risk::Settlement> s =
      risk::settle_intent(intent, intent.result, &evidence, claimed);
  if (!s) return 0;
  const DbJson& p = s->payload;
  if (!p.is_object() || p.value("reconciled", false) != true) std::abort();
  if (p.value("ok", true) == false && !p.contains("error")) std::abort();
  if (!all_finite(p)) std::abort();
  // What the journal stores, and the note the conversation is told.
  selvarin::pyfmt::dumps(p);
  const Json note = risk::conversation_note(intent.kind, intent.request, s->settled, p);
  selvarin::ConversationNote kept;
  kept.kind = "settled";
  kept.payload = note;
  const std::string told = risk::message_with_notes({kept}, "go on");
  if (told.find(risk::CONVERSATION_NOTES_HEADING) == std::string::npos) std::abort();
  return 0;
}
