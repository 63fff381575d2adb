#pragma once
// Helpers for plug-in window tests: the program's access check, and calls made from a page.
#include <memory>
#include <string>

#include "acl/access_control.h"
#include "base/json.h"
#include "window/shell_harness.h"

namespace lunso::shell::testing {

// The program's own access check over its tables.
inline AccessCheck program_access() {
  auto tables = acl::build_access_tables();
  if (!tables) std::abort();
  auto access = std::make_shared<acl::AccessControl>(std::move(*tables));
  return [access](const Invoke& call) { return access->check(call); };
}

// Calls a command from the page: {"ok": answer} or {"error": rejection text}.
inline Json page_invoke(const WebView& view, const std::string& name, const Json& args = Json::object()) {
  std::string body = "try { return { ok: await window.__lunso.invoke(" + base::dump_json(Json(name)) + ", " +
                     base::dump_json(args) + ") }; } catch (e) { return { error: String(e) }; }";
  return page_call(view, body);
}

inline Json ok_of(const Json& r) { return r.is_object() && r.contains("ok") ? r["ok"] : Json("<no answer>"); }
inline std::string error_of(const Json& r) {
  return r.is_object() && r.contains("error") && r["error"].is_string() ? r["error"].get<std::string>() : "<no error>";
}

inline const char* kPlainPage = "<!doctype html><html><body>plug-ins</body></html>";

} // namespace lunso::shell::testing
