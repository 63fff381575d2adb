#include "plugins/event.h"

namespace lunso::shell::plugins {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool EventCommands::handle(AppHandle& app, std::string_view command, Invoke&& call, Responder responder) {
  if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return false;
  CallArgs args(command, call);
  auto event = args.string("event");
  if (!event) {
    responder.reject(event.error());
    return true;
  }
  if (!is_valid_event_name(*event)) {
    responder.reject(invalid_args_text("event", command,
                                       "event names may only hold letters, digits, `-`, `/`, `:` and `_`"));
    return true;
  }
  if (command == "listen") {
    responder.resolve(Json(m_next_id.fetch_add(1)));
    return true;
  }
  if (command == "unlisten") {
    auto id = args.uint("eventId");
    if (!id) {
      responder.reject(id.error());
      return true;
    }
    responder.resolve(Json(nullptr));
    return true;
  }
  const Json* found = args.find("payload");
  Json payload = found ? *found : Json(nullptr);
  if (command == "emit") {
    app.emit(*event, payload);
    responder.resolve(Json(nullptr));
    return true;
  }
  // "emit_to": the target is a label, or an object that carries one.
  const Json* target = args.find("target");
  std::string label;
  if (target && target->is_string()) {
    label = target->get<std::string>();
  } else if (target && target->is_object() && target->contains("label") && (*target)["label"].is_string()) {
    label = (*target)["label"].get<std::string>();
  } else if (!target) {
    responder.reject(args.missing("target"));
    return true;
  } else {
    responder.reject(args.wrong_type("target", *target, "a label or an object with a label"));
    return true;
  }
  app.emit_to(label, *event, payload);
  responder.resolve(Json(nullptr));
  return true;
}

} // namespace lunso::shell::plugins
