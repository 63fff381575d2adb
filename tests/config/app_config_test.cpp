// The window definition, build, security and plug-in settings, and the default icon.
#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/app_config.h"
#include "config/default_icon.h"

using namespace lunso::config;

// Pins the window settings to literal values, so a deliberate change to a default in
// make_app_config() has to be repeated here.
TEST(MainWindow, TheOneDefinitionHasTheProductSettingsAndShellDefaults) {
  const AppConfig c = make_app_config();
  // Asserted rather than expected, because the address of windows[0] is taken below and an empty
  // vector has no such element.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig* w = c.find_window("main");
  // Comparing addresses shows that find_window points into the configuration's own vector instead
  // of at a copy, so the result must not outlive c.
  ASSERT_EQ(w, &c.windows[0]);
  // A miss gives null. The second name differs from the label only in case, so the match is
  // case-sensitive.
  EXPECT_EQ(c.find_window("win-1"), nullptr);
  EXPECT_EQ(c.find_window("Main"), nullptr);

  EXPECT_EQ(w->label, "main");
  EXPECT_EQ(w->url, (WindowUrl{WindowUrl::Kind::App, "index.html"}));
  EXPECT_TRUE(w->create);
  EXPECT_EQ(w->title, "Lunso");
  EXPECT_EQ(w->width, 1632);
  EXPECT_EQ(w->height, 1020);
  EXPECT_EQ(w->min_width, 880);
  EXPECT_EQ(w->min_height, 600);
  EXPECT_FALSE(w->max_width || w->max_height || w->x || w->y);
  EXPECT_TRUE(w->center);
  EXPECT_EQ(w->prevent_overflow, (OverflowMargin{76, 62}));
  EXPECT_TRUE(w->use_https_scheme);
  EXPECT_EQ(w->background_color, (Rgba{245, 247, 250, 255}));

  // A braced list needs one element type, so a flag can join this loop only if it is a plain bool.
  for (bool on : {w->decorations, w->resizable, w->maximizable, w->minimizable, w->closable, w->focus,
                  w->focusable, w->visible, w->shadow, w->drag_drop_enabled, w->browser_accelerator_keys,
                  w->allow_link_preview, w->general_autofill_enabled}) {
    EXPECT_TRUE(on);
  }
  for (bool off : {w->fullscreen, w->maximized, w->transparent, w->always_on_top, w->always_on_bottom,
                   w->visible_on_all_workspaces, w->content_protected, w->skip_taskbar, w->incognito,
                   w->zoom_hotkeys_enabled, w->browser_extensions_enabled, w->javascript_disabled,
                   w->has_new_window_handler}) {
    EXPECT_FALSE(off);
  }
  // The || chain lets fields of different types share one check, which the loops above cannot do.
  // It passes only if every field converts to false.
  EXPECT_FALSE(w->user_agent || w->theme || w->parent || w->proxy_url || w->data_directory || w->window_classname ||
               w->additional_browser_args || w->window_effects || w->devtools || w->background_throttling);
}

TEST(BuildSettings, DevServerFrontendFolderAndBundleIcons) {
  const AppConfig c = make_app_config();
  // The text is compared exactly, including the final slash.
  EXPECT_EQ(c.build.dev_url.text(), "http://localhost:1420/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  // Vector equality covers the order and the number of icons as well as their names.
  EXPECT_EQ(c.build.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/icon.png"}));
  // No content-security policy and no extra headers, for built and development pages alike.
  EXPECT_FALSE(c.security.csp.has_value());
  EXPECT_FALSE(c.security.dev_csp.has_value());
  EXPECT_TRUE(c.security.headers.empty());
}

// Compares the whole serialised text, so key order, the lack of spaces and any additional plug-in
// entry all matter. The address and the key are read from their own functions, and a new value for
// either needs no edit here.
TEST(PluginSettings, OneUpdaterEntryWithItsKeysInOrder) {
  const AppConfig c = make_app_config();
  const std::string site(site_address());
  const std::string expected = "{\"updater\":{\"endpoints\":[\"" + site +
                               "/updates/macos/latest.json\"],\"pubkey\":\"" + std::string(updater_pubkey()) +
                               "\",\"requireSignedVersion\":true}}";
  EXPECT_EQ(c.plugins.dump(), expected);
  // Must stop the test on failure, since back() on an empty string is undefined.
  ASSERT_FALSE(site.empty());
  // The endpoint is made by appending "/updates/...", so a trailing slash here would give
  // "//updates/...".
  EXPECT_NE(site.back(), '/');
  EXPECT_TRUE(site.starts_with("https://") || site.starts_with("http://"));
}

TEST(PluginSettings, PubkeyIsTheBase64OfAMinisignPublicKeyFile) {
  const std::string pubkey(updater_pubkey());
  // 152 characters are 38 groups of four, which decode to between 112 and 114 bytes depending on
  // the padding.
  EXPECT_EQ(pubkey.size(), 152u);
  gsize len = 0;
  // GLib allocates the result, so it is copied into a string using the reported length and then
  // released with g_free.
  guchar* raw = g_base64_decode(pubkey.c_str(), &len);
  const std::string file(reinterpret_cast<const char*>(raw), len);
  g_free(raw);
  ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
  const auto nl = file.find('\n');
  // Without this stop, npos + 1 would wrap to 0 and the comment line would be taken for the key
  // line.
  ASSERT_NE(nl, std::string::npos);
  std::string key_line = file.substr(nl + 1);
  // The newline after the key line is optional, so files with and without it both pass.
  if (key_line.ends_with('\n')) key_line.pop_back();
  gsize key_len = 0;
  guchar* key = g_base64_decode(key_line.c_str(), &key_len);
  // Signature algorithm "Ed", 8-byte key id, 32-byte Ed25519 public key.
  ASSERT_EQ(key_len, 42u);
  // These reads index into the decoded buffer, so they have to follow the length assertion.
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
  g_free(key);
}

TEST(DefaultIcon, ThirtyTwoSquareRgbaEmbeddedByteForByte) {
  const Icon icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels at 4 bytes each make 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The file is read from the source tree at run time, two levels above the fixtures folder, so
  // moving either one breaks this path.
  const auto committed = std::filesystem::path(LUNSO_FIXTURES) / ".." / ".." / "src" / "config" / "default_icon.rgba";
  std::ifstream in(committed, std::ios::binary);
  ASSERT_TRUE(in) << committed;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The string is built from pointer and size, so zero bytes in the pixels do not cut the
  // comparison short.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(icon.rgba.data()), icon.rgba.size()), bytes);
}
