// The paste probe's verdict over scripted owners: which reads it makes (those of the engine's
// own paste), and which answer lets the engine read.
#include "desktop/integration/paste_probe.h"

#include <gtest/gtest.h>

#include <map>

namespace lunso::clipboard {
namespace {

// Expected right after the two opening reads in each case that gets past them, whether or not the
// owner lists it.
const std::string kEngineData = "org.webkitgtk.WebKit.custom-pasteboard-data";

// An owner as the probe's reads see it: how each read goes, by name ("text", "targets" or a
// target); a target not named is refused. Records the reads made, in order.
struct Owner {
  // With this constructor each table row gives three values and leaves out `reads`, which starts
  // empty.
  Owner(std::map<std::string, Taken> how, std::map<std::string, std::size_t> sizes, std::vector<std::string> targets)
      : how(std::move(how)), sizes(std::move(sizes)), targets(std::move(targets)) {}
  std::map<std::string, Taken> how;
  std::map<std::string, std::size_t> sizes;  // of the targets that give bytes
  std::vector<std::string> targets;
  std::vector<std::string> reads;

  // A missing name gives Refused, and a refusal does not stop the engine. "no list of targets"
  // names only "text", so its other four reads are refused and the road is still Engine. Only Late
  // and TooLarge lead to Text in these cases.
  Taken taken(const std::string& name) const {
    auto it = how.find(name);
    return it == how.end() ? Taken::Refused : it->second;
  }
  // The three callbacks capture `this`, so the Owner must stay alive and in place for as long as
  // the returned reads are used.
  PasteReads as_reads() {
    return {
        [this] {
          // Recorded before the outcome is looked up, so a read that is refused, late or too large
          // still shows in the order.
          reads.push_back("text");
          const Taken t = taken("text");
          // The 4 is the length of "text". Any other outcome carries no size and no bytes.
          return t == Taken::Bytes ? Got{t, 4, "text"} : Got{t, 0, {}};
        },
        [this] {
          reads.push_back("targets");
          const Taken t = taken("targets");
          return Offered{t, t == Taken::Bytes ? targets : std::vector<std::string>{}};
        },
        [this](const char* target) {
          reads.push_back(target);
          const Taken t = taken(target);
          // `sizes[target]` yields 0 for a target that gives bytes but has no size listed, which
          // makes it an empty one. An image that should be accepted therefore needs its size in
          // the row.
          return Got{t, t == Taken::Bytes ? sizes[target] : 0, {}};
        },
    };
  }
};

TEST(PasteProbe, MakesTheEnginesReadsAndLetsItReadOnlyWhenAllCameInTime) {
  // The order counts, since the recorded reads are compared as a sequence. An owner without these
  // targets is still asked for all five.
  const std::vector<std::string> always = {"text", "targets", kEngineData, "text/html", "text/uri-list"};
  // Appends to a copy, so `always` stays the same for the rows that follow.
  auto plus = [&](std::vector<std::string> more) {
    std::vector<std::string> all = always;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* name;
    Owner shape;  // how, sizes and targets
    PasteRoad road;
    // True where the text arrived but a later read failed, so the probe hands it over. False when
    // the engine is to read for itself, even if the text came, and when there was no text to hand
    // over.
    bool with_text;
    // On a Late or TooLarge answer the list ends with that read: nothing more is asked of the
    // owner. With "targets" late, it is just "text" and "targets".
    std::vector<std::string> reads;
  } cases[] = {
      {"an ordinary text",
       {{{"text", Taken::Bytes}, {"targets", Taken::Bytes}, {"UTF8_STRING", Taken::Bytes}}, {}, {"TARGETS", "UTF8_STRING"}},
       PasteRoad::Engine, false, always},
      {"rich text",
       {{{"text", Taken::Bytes}, {"targets", Taken::Bytes}, {"text/html", Taken::Bytes}}, {{"text/html", 30}},
        {"TARGETS", "text/html", "UTF8_STRING"}},
       PasteRoad::Engine, false, always},
      // The engine takes the first image type that holds bytes, in its own order.
      {"an image in several types",
       {{{"targets", Taken::Bytes}, {"image/png", Taken::Bytes}, {"image/bmp", Taken::Bytes}}, {{"image/png", 100}},
        {"TARGETS", "image/bmp", "image/png"}},
       PasteRoad::Engine, false, plus({"image/png"})},
      {"an empty PNG before a JPEG",
       {{{"targets", Taken::Bytes}, {"image/png", Taken::Bytes}, {"image/jpeg", Taken::Bytes}},
        {{"image/png", 0}, {"image/jpeg", 100}},
        {"TARGETS", "image/png", "image/jpeg", "image/gif"}},
       PasteRoad::Engine, false, plus({"image/png", "image/jpeg"})},
      {"an icon and a drawing",
       {{{"targets", Taken::Bytes}, {"image/x-icon", Taken::Bytes}, {"image/svg+xml", Taken::Bytes}},
        {{"image/x-icon", 10}, {"image/svg+xml", 10}},
        {"TARGETS", "image/svg+xml", "image/x-icon"}},
       PasteRoad::Engine, false, plus({"image/x-icon", "image/svg+xml"})},
      {"no list of targets", {{{"text", Taken::Bytes}}, {}, {}}, PasteRoad::Engine, false, always},
      {"more targets than the bound",
       {{{"text", Taken::Bytes}, {"targets", Taken::TooLarge}}, {}, {}},
       PasteRoad::Text, true, {"text", "targets"}},
      {"a text that never ends", {{{"text", Taken::Late}}, {}, {}}, PasteRoad::Text, false, {"text"}},
      {"a text past its bound", {{{"text", Taken::TooLarge}}, {}, {}}, PasteRoad::Text, false, {"text"}},
      {"targets that never come",
       {{{"text", Taken::Bytes}, {"targets", Taken::Late}}, {}, {}},
       PasteRoad::Text, true, {"text", "targets"}},
      {"rich text that never ends",
       {{{"text", Taken::Bytes}, {"targets", Taken::Bytes}, {"text/html", Taken::Late}}, {}, {"text/html"}},
       PasteRoad::Text, true, {"text", "targets", kEngineData, "text/html"}},
      {"the engine's own data that never ends",
       {{{"text", Taken::Bytes}, {"targets", Taken::Bytes}, {kEngineData, Taken::Late}}, {}, {}},
       PasteRoad::Text, true, {"text", "targets", kEngineData}},
      {"an image past its bound",
       {{{"text", Taken::Bytes}, {"targets", Taken::Bytes}, {"image/jpeg", Taken::TooLarge}}, {}, {"image/jpeg"}},
       PasteRoad::Text, true, plus({"image/jpeg"})},
      {"a drawing that never ends",
       {{{"targets", Taken::Bytes}, {"image/svg+xml", Taken::Late}}, {}, {"image/svg+xml"}},
       PasteRoad::Text, false, plus({"image/svg+xml"})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reads are recorded in a copy, which leaves the row's own Owner as written.
    Owner owner = c.shape;
    const PasteProbe probe = probe_paste(owner.as_reads());
    EXPECT_EQ(probe.road, c.road);
    EXPECT_EQ(probe.text.has_value(), c.with_text);
    if (probe.text) {
      EXPECT_EQ(*probe.text, "text");
    }
    // A reason must be given exactly when the engine is kept from reading.
    EXPECT_EQ(probe.why.empty(), c.road == PasteRoad::Engine) << probe.why;
    EXPECT_EQ(owner.reads, c.reads);
  }
}

TEST(PasteProbe, AnswerTravelsAsBytes) {
  // The rows keep a missing text apart from an empty one. The third holds a zero byte, a newline
  // and a three-byte UTF-8 character; its explicit length of 7 keeps the constructor from stopping
  // at the zero.
  const PasteProbe answers[] = {
      {PasteRoad::Engine, std::nullopt, ""},
      {PasteRoad::Text, std::nullopt, "the text did not come within the limit"},
      {PasteRoad::Text, std::string("a\0b\n\xE4\xB8\xAD", 7), "the targets were past their bound"},
      {PasteRoad::Text, std::string(), "why"},
  };
  for (const auto& answer : answers) {
    // A failed decode gives an empty optional, which equals no answer, so it fails here too.
    EXPECT_EQ(decode_probe(encode_probe(answer)), answer) << answer.why;
  }
  // Malformed input must give nullopt, not a partial answer. The last one needs its length of 9 to
  // carry the bytes after the zero.
  for (std::string_view bad : {std::string_view(), std::string_view("X"), std::string_view("Eextra"),
                               std::string_view("Twhy without text"), std::string_view("Nwhy\0text", 9)}) {
    EXPECT_EQ(decode_probe(bad), std::nullopt) << bad;
  }
}

} // namespace
} // namespace lunso::clipboard
