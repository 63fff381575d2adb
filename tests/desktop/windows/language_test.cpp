#include "desktop/windows/language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace lunso::language {
namespace {

using Opt = std::optional<std::string>;

TEST(LanguageOf, TakesThePartBeforeTheFirstColonTrimmed) {
  struct Case {
    std::string value;
    Opt expected;
  };
  const Case cases[] = {
      {"de:en", "de"},
      {":zh", std::nullopt},  // nothing before the first colon
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" de_DE ", "de_DE"},
      {"\u3000zh_CN\u0085:en", "zh_CN"},  // Unicode white space, not only ASCII
      {"\u00a0 : de", std::nullopt},
      {"en_US.UTF-8", "en_US.UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(language_of(c.value), c.expected) << "value: " << c.value;
  }
}

TEST(LanguageFrom, FirstPresentVariableDecides) {
  struct Case {
    Opt language, lc_all, lc_messages, lang;
    std::string_view expected;
  };
  const Case cases[] = {
      {"de:en", std::nullopt, std::nullopt, "zh_CN.UTF-8", "de"},
      {std::nullopt, "C", std::nullopt, "de_DE.UTF-8", "en"},  // C is the first present value
      {":zh", std::nullopt, std::nullopt, "de_DE.UTF-8", "de"},  // ":zh" counts as absent
      {"", "  ", std::nullopt, "zh_TW", "zh"},
      {std::nullopt, std::nullopt, "de_AT", "zh_CN", "de"},
      {std::nullopt, std::nullopt, std::nullopt, "ZH_tw", "zh"},
      {std::nullopt, std::nullopt, std::nullopt, "de@euro", "de"},
      {std::nullopt, std::nullopt, std::nullopt, " de_DE ", "de"},
      {std::nullopt, std::nullopt, std::nullopt, "de-CH", "de"},
      {std::nullopt, std::nullopt, std::nullopt, "zh.GB18030", "zh"},
      {std::nullopt, std::nullopt, std::nullopt, "DE", "de"},
      {std::nullopt, std::nullopt, std::nullopt, "deu_DE", "en"},
      {std::nullopt, std::nullopt, std::nullopt, "german", "en"},
      {std::nullopt, std::nullopt, std::nullopt, "zho", "en"},
      {std::nullopt, std::nullopt, std::nullopt, "fr_FR.UTF-8", "en"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "en"},
  };
  for (const Case& c : cases) {
    const std::vector<Opt> values = {c.language, c.lc_all, c.lc_messages, c.lang};
    EXPECT_EQ(language_from(values), c.expected)
        << c.language.value_or("-") << " | " << c.lc_all.value_or("-") << " | " << c.lc_messages.value_or("-")
        << " | " << c.lang.value_or("-");
  }
}

// Sets the locale variables for one test and puts the old values back afterwards.
class LocaleEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kLocaleVariables) {
      const char* value = std::getenv(name);
      m_saved.emplace_back(value ? Opt(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < m_saved.size(); ++i) {
      if (m_saved[i]) {
        ::setenv(kLocaleVariables[i], m_saved[i]->c_str(), 1);
      } else {
        ::unsetenv(kLocaleVariables[i]);
      }
    }
  }

 private:
  std::vector<Opt> m_saved;
};

TEST_F(LocaleEnv, NoVariableGivesEnglish) { EXPECT_EQ(system_language(), "en"); }

TEST_F(LocaleEnv, ValueThatIsNotUtf8CountsAsAbsent) {
  ::setenv("LC_MESSAGES", "de_DE\xff", 1);
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(system_language(), "zh");
}

TEST_F(LocaleEnv, EnvironmentIsReadAgainAtEveryCall) {
  ::setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(system_language(), "de");
  EXPECT_EQ(words().open, "Lunso öffnen");
  ::setenv("LANGUAGE", "zh_CN", 1);
  EXPECT_EQ(system_language(), "zh");
  EXPECT_EQ(words().notice, "Lunso 仍在托盘里运行。要退出，请打开托盘图标的菜单。");
}

TEST(NativeWords, UnknownCodeGivesEnglish) {
  const Words en = words_for("en");
  const Words other = words_for("fr");
  EXPECT_EQ(other.open, en.open);
  EXPECT_EQ(other.quit, en.quit);
  EXPECT_EQ(other.notice, en.notice);
  EXPECT_EQ(en.notice, "Lunso is still running in the tray. To quit, open its icon's menu.");
}

} // namespace
} // namespace lunso::language
