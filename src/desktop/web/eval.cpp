#include "desktop/web/eval.h"

#include "base/json.h"
#include "base/text.h"
#include "desktop/web/blocking.h"
#include "desktop/web/scripts.h"

namespace lunso::web {

namespace {

constexpr std::size_t kMaxDepth = 128;

} // namespace

Outcome outcome_of(const shell::EvalResult& result) {
  if (!result) return std::unexpected(result.error());
  if (result->is_null()) return Returned{};
  if (result->is_string()) return Returned{Returned::Kind::Text, result->get<std::string>()};
  return Returned{Returned::Kind::Other, {}};
}

std::string eval_body(std::string_view script) {
  // The closing parenthesis stands on its own line, so a script ending in a line comment still closes.
  return "const v = await (\n" + std::string(script) + "\n);\nreturn JSON.stringify(v === undefined ? null : v);";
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
  using Channel = base::OneShot<shell::EvalResult>;
  auto [sender, receiver] = Channel::make();
  // Only the work holds the sending end: work that ends without answering closes the channel.
  host.evaluate(label, eval_body(script), world == World::Lunso ? std::string(kWorld) : std::string(),
                [reply = std::make_shared<Channel::Sender>(std::move(sender))](shell::EvalResult result) {
                  reply->send(std::move(result));
                });
  auto waiting = std::make_shared<Channel::Receiver>(std::move(receiver));
  auto waited = on_blocking_pool<Outcome>(host, [waiting, limit]() -> Outcome {
    auto result = waiting->wait_for(limit);
    if (!result) return std::unexpected(std::string("timeout"));
    return outcome_of(*result);
  });
  if (!waited) return std::unexpected(std::string("the waiting task ended without an answer"));
  return decode(*waited);
}

} // namespace lunso::web
