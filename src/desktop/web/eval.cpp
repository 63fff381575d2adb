#include "desktop/web/eval.h"

#include "base/json.h"
#include "base/text.h"
#include "desktop/web/on_blocking_pool.h"
#include "desktop/web/scripts.h"

namespace lunso::web {

namespace {

constexpr std::size_t kMaxDepth = 128;
// How often a wait that may be given up looks whether it is.
constexpr std::chrono::milliseconds kStopLook{100};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

} // namespace

std::optional<std::string> without_lone_surrogates(std::string_view json) {
  // Escapes stand only inside strings, and a backslash always begins one.
  std::optional<std::string> out;
  for (std::size_t at = json.find('\\'); at != std::string_view::npos; at = json.find('\\', at)) {
    int unit = escaped_unit(json, at);
    if (unit < 0xD800 || unit > 0xDFFF) {
      at += 2;
      continue;
    }
    if (unit <= 0xDBFF) {
      int next = escaped_unit(json, at + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        at += 12;
        continue;
      }
    }
    if (!out) out.emplace(json);
    out->replace(at, 6, "\\ufffd");
    at += 6;
  }
  return out;
}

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
      // A script that cut a character in two hands back half of it, which no UTF-8 text holds.
      if (auto mended = without_lone_surrogates(outcome->text)) {
        return base::parse_strict(*mended, base::JsonParseOptions{false, kMaxDepth});
      }
      return base::parse_strict(outcome->text, base::JsonParseOptions{false, kMaxDepth});
    case Returned::Kind::Other:
      break;
  }
  return std::unexpected(std::string("notJson"));
}

std::expected<Json, std::string> webview_eval(TabHost& host, std::string_view label, std::string_view script, World world,
                                              std::chrono::milliseconds limit, std::function<bool()> stop) {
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
  auto waited = on_blocking_pool<Value>(host, [waiting, limit, stop = std::move(stop)]() -> Value {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto start = Clock::now();
      const auto step = std::min<Clock::duration>(deadline - start, stop ? Clock::duration(kStopLook) : Clock::duration(limit));
      auto result = waiting->wait_for(step);
      if (result) return decode(outcome_of(std::move(*result)));
      // Back before its time without a value: the work ended without answering.
      if (Clock::now() - start < step || Clock::now() >= deadline) return std::unexpected(std::string("timeout"));
      if (stop && stop()) return std::unexpected(std::string(kStopped));
    }
  });
  if (!waited) return std::unexpected(std::string("the waiting task ended without an answer"));
  return std::move(*waited);
}

} // namespace lunso::web
