#include "desktop/web/eval.h"

#include "base/json.h"
#include "base/text.h"
#include "desktop/web/on_blocking_pool.h"
#include "desktop/web/scripts.h"

namespace lunso::web {

namespace {

constexpr std::size_t kMaxDepth = 128;

} // namespace

Outcome outcome_of(shell::EvalOutcome result) {
  if (!result) return std::unexpected(std::move(result.error()));
  switch (result->kind) {
    case shell::EvalValue::Kind::Nothing:
      break;
    case shell::EvalValue::Kind::Text:
      return Returned{Returned::Kind::Text, std::move(result->text)};
    case shell::EvalValue::Kind::Json:
      // The body's word for an answer past the bound; any other value is never read.
      if (result->text == "0") return std::unexpected(std::string("tooLarge"));
      return Returned{Returned::Kind::Other, {}};
  }
  return Returned{};
}

std::string eval_body(std::string_view script) {
  // The closing parenthesis stands on its own line, so a script ending in a line comment still closes.
  // A page may replace JSON.stringify: only a string within the bound leaves the page, and
  // nothing the page defines is asked how long it is. Past the bound the answer is 0, any other
  // value false.
  return "const v = await (\n" + std::string(script) +
         "\n);\nconst t = JSON.stringify(v === undefined ? null : v);\n"
         "return typeof t === 'string' ? (t.length > " + std::to_string(shell::kMaxEvalResult) +
         " ? 0 : t) : t === undefined ? t : false;";
}

std::expected<Json, std::string> decode(const Outcome& outcome) {
  if (!outcome) {
    if (base::trim(outcome.error()).empty()) return std::unexpected(std::string("scriptFailed"));
    return std::unexpected(outcome.error());
  }
  switch (outcome->kind) {
    case Returned::Kind::Nothing:
      return Json(nullptr);
    case Returned::Kind::Text:
      return base::parse_strict(outcome->text, base::JsonParseOptions{false, kMaxDepth});
    case Returned::Kind::Other:
      break;
  }
  return std::unexpected(std::string("notJson"));
}

std::expected<Json, std::string> webview_eval(TabHost& host, std::string_view label, std::string_view script, World world,
                                              std::chrono::milliseconds limit) {
  using Channel = base::OneShot<shell::EvalOutcome>;
  using Value = std::expected<Json, std::string>;
  auto [sender, receiver] = Channel::make();
  // Only the work holds the sending end: work that ends without answering closes the channel.
  std::string_view name = world == World::Lunso ? kWorld : world == World::Saver ? kSaverWorld : std::string_view();
  host.evaluate(label, eval_body(script), std::string(name),
                [reply = std::make_shared<Channel::Sender>(std::move(sender))](shell::EvalOutcome result) {
                  reply->send(std::move(result));
                });
  auto waiting = std::make_shared<Channel::Receiver>(std::move(receiver));
  // A page's value can be large: it is read where the wait is, never on the main thread.
  auto waited = on_blocking_pool<Value>(host, [waiting, limit]() -> Value {
    auto result = waiting->wait_for(limit);
    if (!result) return std::unexpected(std::string("timeout"));
    return decode(outcome_of(std::move(*result)));
  });
  if (!waited) return std::unexpected(std::string("the waiting task ended without an answer"));
  return std::move(*waited);
}

} // namespace lunso::web
