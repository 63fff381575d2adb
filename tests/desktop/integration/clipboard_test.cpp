// The two reading commands over a fake clipboard.
#include "desktop/integration/clipboard.h"

#include <gtest/gtest.h>

#include "dispatch/headless_app.h"

namespace lunso::clipboard {
namespace {

using shell::Bytes;
using shell::Json;

// Answers from public fields, so a test can change the clipboard between two calls without
// registering again. The overrides the commands here do not need return empty values or success.
class FakeClipboard : public Clipboard {
 public:
  std::optional<std::vector<unsigned char>> png_value;
  std::optional<std::string> text_value;
  std::optional<std::vector<unsigned char>> png() override { return png_value; }
  std::optional<std::string> text() override { return text_value; }
  std::vector<std::string> files() override { return {}; }
  PasteProbe paste_probe() override { return {}; }
  std::expected<void, std::string> set_files(const std::vector<std::string>&, const std::optional<std::string>&) override {
    return {};
  }
};

TEST(ClipboardCommands, AnswerWhatTheClipboardHolds) {
  auto fake = std::make_shared<FakeClipboard>();
  dispatch::Harness harness([&](dispatch::Dispatcher& d) { register_commands(d, fake); });

  // Absence looks different by type: no picture is an empty byte string, while no text is JSON
  // null.
  EXPECT_EQ(std::get<Bytes>(harness.call("read_clipboard_png")), Bytes());
  EXPECT_EQ(std::get<Json>(harness.call("read_clipboard_text")), Json(nullptr));

  // The closing zero byte would be lost if the bytes were ever handled as a C string.
  fake->png_value = Bytes{0x89, 'P', 'N', 'G', 0};
  // An empty text is still a text and must come out as "", not as null.
  fake->text_value = "";
  EXPECT_EQ(std::get<Bytes>(harness.call("read_clipboard_png")), *fake->png_value);
  EXPECT_EQ(std::get<Json>(harness.call("read_clipboard_text")), Json(""));

  fake->text_value = "a\nb \xE4\xB8\xAD";
  EXPECT_EQ(std::get<Json>(harness.call("read_clipboard_text")), Json("a\nb \xE4\xB8\xAD"));
}

// A null clipboard is a valid argument: the commands still exist and answer as if nothing were
// held.
TEST(ClipboardCommands, WithoutAClipboardReadNothing) {
  dispatch::Harness harness([](dispatch::Dispatcher& d) { register_commands(d, nullptr); });
  EXPECT_EQ(std::get<Bytes>(harness.call("read_clipboard_png")), Bytes());
  EXPECT_EQ(std::get<Json>(harness.call("read_clipboard_text")), Json(nullptr));
}

} // namespace
} // namespace lunso::clipboard
