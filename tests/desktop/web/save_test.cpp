// Saving web pages without a display: "web_save" over a fake tab host and a small workspace.
#include "desktop/web/save.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "desktop/web/web_commands.h"
#include "desktop/web/fake_tab_host.h"
#include "desktop/web/scripts.h"
#include "desktop/workspace/workspace_test_support.h"

using namespace lunso;
using namespace lunso::web;
using web::testing::FakeHost;

namespace {

class SavePage : public workspace::testing::WorkspaceTest {
 protected:
  SavePage() {
    // Puts the workspace in the app's state for commands run through the harness. The one direct
    // call to save_page further down passes *m_vault itself.
    web_harness.app().state().manage(m_vault);
    EXPECT_TRUE(open(*host, "main", "t1", "https://a.org/", {0, 0, 10, 10}, Labels{}));
    // The page has come: its load began, and the engine has none under way.
    for (auto kind : {LoadStep::Kind::Started, LoadStep::Kind::Committed, LoadStep::Kind::Finished}) {
      host->load_step("web-t1", LoadStep(kind, "https://a.org/"));
    }
  }

  // Must stay declared before web_harness: members are built in declaration order, and the
  // registration lambda below uses host.
  FakeHost host;
  dispatch::Harness web_harness{[this](dispatch::Dispatcher& d) {
    register_commands(d, [h = host.shared()](shell::AppHandle&) -> std::shared_ptr<TabHost> { return h; });
  }};

  // Answers the next evaluations, the preparation first, with these values (none: the script fails).
  void answers(std::vector<std::optional<Json>> values) {
    // Values are consumed in the order queued, one per evaluation. Json(nullptr) is a script that
    // ran and answered null, while an empty optional is a script that failed with "boom"; the
    // tests rely on that difference.
    for (const auto& value : values) {
      if (value) {
        host->queue_evaluation(web::testing::answered(base::dump_json(*value)));
      } else {
        host->queue_evaluation(shell::EvalOutcome(std::unexpected(std::string("boom"))));
      }
    }
  }
  // Folds both outcomes into one Json so that a single EXPECT_EQ can compare them. A reply that is
  // neither a rejection nor Json makes std::get throw, which fails the test.
  Json save(std::string id = "t1", std::string title = "A page") {
    auto reply = web_harness.call("web_save", Json{{"id", id}, {"title", title}}, {}, "main");
    if (auto r = dispatch::rejection_of(reply)) return Json{{"rejected", *r}};
    return std::get<Json>(reply);
  }
  static Json rejected(std::string text) { return Json{{"rejected", std::move(text)}}; }
  // Takes Json rather than a string so that a case can pass a wrong type, such as page(7).
  static Json page(Json html) { return Json{{"kind", "html"}, {"html", html}, {"inlined", 0}, {"skipped", 0}}; }
  static Json pdf(std::string data) { return Json{{"kind", "pdf"}, {"data", data}}; }
};

// An error in the preparation's answer wins over any data beside it and is passed on word for
// word. Data with a newline or a "-" in it is refused as emptyPage, while data that is short,
// empty, missing or not a string is refused as notPdf.
TEST_F(SavePage, PdfAnswers) {
  host->set_content_type("application/pdf");
  struct Case {
    Json prepared;
    Json answer;
  } cases[] = {
      {Json{{"kind", "pdf"}, {"error", "http"}, {"data", "JVBERg=="}}, rejected("http")},
      {Json{{"kind", "pdf"}, {"error", "tooLarge"}}, rejected("tooLarge")},
      {Json{{"kind", "pdf"}, {"error", "anything"}}, rejected("anything")},
      {pdf("JVBE\nRg=="), rejected("emptyPage")},
      {pdf("JVBE-g=="), rejected("emptyPage")},
      {pdf("JVB"), rejected("notPdf")},
      {pdf(""), rejected("notPdf")},
      {Json{{"kind", "pdf"}}, rejected("notPdf")},
      {Json{{"kind", "pdf"}, {"data", 5}}, rejected("notPdf")},
      {pdf("SGVsbG8h"), rejected("notPdf")},
  };
  // One answer is queued per save. A save that asked for a second evaluation would find none
  // queued for it.
  for (const auto& c : cases) {
    answers({c.prepared});
    EXPECT_EQ(save(), c.answer) << c.prepared.dump();
  }
  // No refusal may leave a file behind. A leftover would also take the plain name that the next
  // save expects.
  EXPECT_FALSE(workspace::testing::exists(at("Websites/A page.pdf")));

  answers({pdf("JVBERi0xLjQK")});  // "%PDF-1.4\n"
  // The count is of decoded bytes: 12 base64 characters without padding give 12 / 4 * 3 = 9.
  EXPECT_EQ(save(), (Json{{"path", "Websites/A page.pdf"}, {"bytes", 9}}));
  EXPECT_EQ(content("Websites/A page.pdf"), "%PDF-1.4\n");
  answers({pdf("JVBERi0xLjQK")});
  // A taken name is never overwritten; the number goes before the extension.
  EXPECT_EQ(save(), (Json{{"path", "Websites/A page (1).pdf"}, {"bytes", 9}}));
  // Only the first evaluation ran: a PDF is never inlined. The preparation was told so.
  auto evaluated = host->evaluated();
  // Ten refused cases and two saved ones, with one evaluation each.
  EXPECT_EQ(evaluated.size(), 12u);
  EXPECT_NE(evaluated.back().find("})(true)"), std::string::npos);
}

// Only the engine's word makes a PDF: a page that answers like one, whatever its scripts did to
// the document, is inlined as a page.
TEST_F(SavePage, APageThatAnswersLikeAPdfIsAPage) {
  // "application/pdfx" shows that the whole type must match, not just its beginning, and the empty
  // string that an unknown type counts as a page.
  for (std::string type : {"text/html", "", "application/xhtml+xml", "application/pdfx"}) {
    host->set_content_type(type);
    answers({pdf("JVBERi0xLjQK"), page("<p>x</p>")});
    Json saved = save();
    ASSERT_TRUE(saved.contains("path")) << type << " " << saved.dump();
    EXPECT_TRUE(saved["path"].get<std::string>().ends_with(".html")) << type;
    // The last evaluation is the inliner, so the preparation is the one before it.
    EXPECT_NE(host->evaluated().at(host->evaluated().size() - 2).find("})(false)"), std::string::npos);
  }
  // The type is matched without regard to case. The four saves above all ended in .html, so the
  // .pdf name is still free and gets no number.
  host->set_content_type("Application/PDF");
  answers({pdf("JVBERi0xLjQK")});
  EXPECT_EQ(save()["path"], "Websites/A page.pdf");
}

TEST_F(SavePage, PagesAreSavedAsReceived) {
  // The leading spaces, second doctype, two-byte letter and trailing newlines would each show up
  // if the page's part were trimmed or re-encoded.
  const std::string html = "  <!DOCTYPE html>\n<p>\xC3\xA4</p>\n\n";
  // Whatever the preparation answers short of a PDF, the page is inlined.
  std::optional<Json> preparations[] = {std::nullopt, Json(nullptr), Json{{"kind", "page"}, {"images", 1}},
                                        Json{{"kind", "PDF"}, {"data", "JVBERg"}}, Json("pdf")};
  std::string name = "Websites/A page.html";
  // Counts the saves made so far: 0 expects the plain name, 1 expects "A page (1).html".
  int n = 0;
  for (const auto& prepared : preparations) {
    // The first preparation fails outright and the save still succeeds; only a failure of the
    // inliner refuses it, as Refusals shows.
    answers({prepared, page(html)});
    Json saved = save();
    std::string path = saved["path"].get<std::string>();
    EXPECT_EQ(path, n ? "Websites/A page (" + std::to_string(n) + ").html" : name);
    std::string file = content(path).value_or("");
    // Covers the whole file, including the start and end the saver adds, not just the received
    // part.
    EXPECT_EQ(saved["bytes"], file.size());
    // The saver's own start, then the page's part as received.
    EXPECT_TRUE(file.starts_with("<!DOCTYPE html>\n<!-- Saved by Lunso from https://a.org/ on ")) << file;
    EXPECT_TRUE(file.ends_with("<meta name=\"lunso-saved-from\" content=\"https://a.org/\">" + html + "</html>\n"))
        << file;
    ++n;
  }
  // The root's attributes as the inliner read them; malformed entries are passed over.
  answers({Json(nullptr), Json{{"kind", "html"},
                               {"root", Json::array({Json::array({"lang", "en"}), Json::array({"onload", "x"}),
                                                     Json::array({"dir"}), Json::array({"dir", 1}), 5})},
                               {"html", "<p>"}}});
  // Of the five root entries only ["lang", "en"] survives: onload is a handler, ["dir"] has no
  // value, ["dir", 1] has one that is no string, and 5 is no pair.
  std::string file = content(save()["path"].get<std::string>()).value_or("");
  EXPECT_NE(file.find(" -->\n<html lang=\"en\"><head>"), std::string::npos) << file;
  // Both ran in the saver's own world, out of reach of the page and of the injected scripts.
  auto evaluated = host->evaluated();
  ASSERT_GE(evaluated.size(), 2u);
  EXPECT_TRUE(evaluated[evaluated.size() - 2].starts_with("web-t1|lunso-save|"));
  EXPECT_TRUE(evaluated.back().starts_with("web-t1|lunso-save|"));
  EXPECT_NE(evaluated.back().find(inline_script("").substr(0, 60)), std::string::npos);
}

TEST(SavedPageText, TheSaverWritesTheStartAndThePolicyFirst) {
  // Begins with the ">" that closes the html tag, so root attributes fit in before it, and ends
  // inside an open attribute that the address completes. The policy has to precede the page's
  // part, because a policy in a meta element does not govern what comes before it.
  const std::string head = "><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\""
                           "default-src http: https: data: blob: 'unsafe-inline'; script-src 'none'; object-src 'none'; "
                           "base-uri 'none'; form-action 'none'\"><meta name=\"lunso-saved-from\" content=\"";
  struct Case {
    std::string address;
    std::vector<RootAttribute> root;
    std::string file;
  } cases[] = {
      {"https://a.org/x", {},
       "<!DOCTYPE html>\n<!-- Saved by Lunso from https://a.org/x on T -->\n<html" + head + "https://a.org/x\">R</html>\n"},
      // The address cannot end the comment, nor leave its attribute.
      {"https://a.org/a--b---c-->\"<", {},
       "<!DOCTYPE html>\n<!-- Saved by Lunso from https://a.org/a%2D%2Db%2D%2D-c%2D%2D>\"< on T -->\n<html" + head +
           "https://a.org/a--b---c--&gt;&quot;&lt;\">R</html>\n"},
      // Plain names only, never a handler; values escaped.
      {"u",
       {{"lang", "de"}, {"xmlns", "http://www.w3.org/1999/xhtml"}, {"XMLNS:svg", "x"}, {"data-x.y:z", "a\"b&<c>"}, {"onload", "x"}, {"ONCLICK", "x"}, {"on", "x"}, {"x\"y", "1"},
        {"a b", "1"}, {"", "1"}, {"1a", "1"}, {"class", ""}},
       "<!DOCTYPE html>\n<!-- Saved by Lunso from u on T -->\n<html lang=\"de\" data-x.y:z=\"a&quot;b&amp;&lt;c&gt;\" "
       "class=\"\"" + head + "u\">R</html>\n"},
  };
  // In the comment each "--" is replaced from the left, so "---" becomes "%2D%2D-"; in the
  // attribute the dashes stay and only the markup characters are escaped. Of the twelve root
  // attributes three remain: lang, data-x.y:z and class. The xmlns names are dropped in either
  // case.
  for (const auto& c : cases) EXPECT_EQ(saved_page_text(c.address, "T", c.root, "R"), c.file) << c.address;
  EXPECT_EQ(iso_moment(std::chrono::system_clock::time_point(std::chrono::milliseconds(1714558830456))),
            "2024-05-01T10:20:30.456Z");
  // Milliseconds are padded to three digits, so 5 becomes .005.
  EXPECT_EQ(iso_moment(std::chrono::system_clock::time_point(std::chrono::milliseconds(5))), "1970-01-01T00:00:00.005Z");
}

// A save waits for the load under way and saves no page the engine could not load.
TEST_F(SavePage, OnlyALoadedPageIsSaved) {
  host->load_step("web-t1", LoadStep(LoadStep::Kind::Busy));
  // Called directly because the wait can be given here; after 50 ms with the tab still busy the
  // save gives up.
  EXPECT_EQ(save_page(&*host, *m_vault, "t1", "A page", std::chrono::milliseconds(50)),
            std::unexpected(std::string("pageLoading")));
  // After the refusal the engine loads its own page under the same address, and that page's
  // Finished must not clear the failure. Idle ends the Busy from above, so the next save does not
  // wait.
  for (auto step : {LoadStep(LoadStep::Kind::Started, "https://b.org/"),
                    LoadStep(LoadStep::Kind::Failed, "https://b.org/", LoadStep::Failure::Error, "refused"),
                    LoadStep(LoadStep::Kind::Started, "https://b.org/"), LoadStep(LoadStep::Kind::Committed, "https://b.org/"),
                    LoadStep(LoadStep::Kind::Finished, "https://b.org/"), LoadStep(LoadStep::Kind::Idle)}) {
    host->load_step("web-t1", step);
  }
  EXPECT_EQ(save(), rejected("loadFailed"));
  // Both refusals came before any script ran in the page.
  EXPECT_TRUE(host->evaluated().empty());
}

TEST_F(SavePage, Refusals) {
  struct Case {
    std::string id;
    std::optional<Json> inlined;
    Json answer;
  } cases[] = {
      {"bad id", page("<p>x</p>"), rejected("badId")},
      {"gone", page("<p>x</p>"), rejected("noPage")},
      {"t1", std::nullopt, rejected("boom")},
      {"t1", page(" \n\t\u3000"), rejected("emptyPage")},
      {"t1", page(""), rejected("emptyPage")},
      {"t1", page(7), rejected("emptyPage")},
      {"t1", Json{{"kind", "html"}}, rejected("emptyPage")},
      {"t1", Json("<p>x</p>"), rejected("emptyPage")},
  };
  for (const auto& c : cases) {
    // Both answers are queued even for cases refused before any evaluation, so clear_queue() must
    // drop the rest or the next case would read them. The blank page includes U+3000, a space
    // outside ASCII.
    answers({Json(nullptr), c.inlined});
    EXPECT_EQ(save(c.id), c.answer) << c.id;
    host->clear_queue();
  }
  // Done last, since the cases above need an open workspace.
  close_workspace();
  answers({Json(nullptr), page("<p>x</p>")});
  EXPECT_EQ(save(), rejected("noWorkspace"));
}

} // namespace
