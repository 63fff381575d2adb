// The program's access control behind the real bridge: an app page may call a program command,
// a web tab showing another site in the same window may not, whatever the command.
#include <memory>

#include "acl/access_control.h"
#include "acl/tables.h"
#include "dispatch/dispatcher.h"
#include "shell/app_impl.h"
#include "window/shell_harness.h"

using namespace lunso::shell;
using namespace lunso::shell::testing;

namespace {

TEST(AccessBridge, AWebTabIsRefusedWhereMainIsAnswered) {
  HttpServer http(std::map<std::string, std::string>{{"/tab", "<!doctype html><p>remote</p>"}});
  auto tables = lunso::acl::build_access_tables();
  ASSERT_TRUE(tables.has_value()) << tables.error();
  auto access = std::make_shared<lunso::acl::AccessControl>(std::move(*tables));
  std::shared_ptr<lunso::dispatch::Dispatcher> dispatcher;

  Builder b;
  b.window(test_window("main"))
      .assets(memory_assets({{"/index.html", "<!doctype html><p>app</p>"}}))
      .access_check([access](const Invoke& call) { return access->check(call); })
      .on_command([&dispatcher](AppHandle& app, Invoke&& call, Responder reply) {
        if (!dispatcher) {
          dispatcher = std::make_shared<lunso::dispatch::Dispatcher>(app);
          dispatcher->register_handler("vault_status", [](lunso::dispatch::Args&) -> Reply { return Json("status"); });
        }
        return dispatcher->dispatch_command(std::move(call), reply);
      });

  int status = run_scenario(std::move(b), [&](App& app) {
    WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    EXPECT_EQ(page_call(main, "return await window.__lunso.invoke('vault_status');"), "status");
    EXPECT_EQ(page_call(main, "try { await window.__lunso.invoke('vault_statu'); } catch (e) { return e; }"),
              "Command vault_statu not found");

    ChildWebViewConfig tab;
    tab.label = "web-1";
    tab.url = http.url("/tab");
    tab.bounds = {10, 10, 200, 150};
    auto child = app.add_child_webview("main", tab);
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_TRUE(wait_for_page(*child));
    // The refusal comes before the name look-up: an unknown name gets the same text.
    for (const char* name : {"vault_status", "vault_statu"}) {
      Json r = page_call(*child, std::string("try { await window.__lunso.invoke('") + name +
                                     "'); return 'allowed'; } catch (e) { return e; }");
      EXPECT_EQ(r, std::string("Command ") + name + " not allowed by ACL");
    }
  });
  EXPECT_EQ(status, 0);
}

} // namespace
