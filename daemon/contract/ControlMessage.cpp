#include "daemon/contract/ControlMessage.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "daemon/contract/ControlFrame.h"

namespace velmora {

namespace {

using Json = nlohmann::json;

// Text that is not valid UTF-8 (an interface name, a failure's text) is written with
// replacement characters instead of failing the whole message.
std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The daemon's reading: the parsed tree is copied and compared recursively, so deeper
// text is refused before the parser builds anything.
std::optional<Json> parseBounded(std::string_view text) {
  if (!jsonNestsWithin(text, maxControlJsonDepth)) return std::nullopt;
  auto json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

std::optional<int64_t> integerOf(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    // A JSON number written with a fraction or exponent still decodes as an
    // integer when it has an exact integral value.
    const double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0)
      return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Only a JSON integer is a request number; the parser holds those from 0 up unsigned.
std::optional<ControlRequestId> requestIdOf(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return ControlRequestId(n);
    return ControlRequestId(static_cast<int64_t>(n));
  }
  if (v.is_number_integer()) return ControlRequestId(v.get<int64_t>());
  return std::nullopt;
}

Json toJson(const ControlRequestId& id) {
  return std::visit([](auto n) { return Json(n); }, id);
}

Json toJson(const DaemonConfig& config) {
  Json j = {{"enabled", config.enabled},
            {"socksPort", config.socksPort},
            {"scopedRoutes", config.scopedRoutes}};
  if (config.dns) j["dns"] = *config.dns;
  return j;
}

std::optional<DaemonConfig> configFrom(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto enabled = object.find("enabled");
  const auto port = object.find("socksPort");
  const auto routes = object.find("scopedRoutes");
  if (enabled == object.end() || port == object.end() || routes == object.end()) {
    return std::nullopt;
  }
  DaemonConfig config;
  if (!enabled->is_boolean()) return std::nullopt;
  config.enabled = enabled->get<bool>();
  const auto portValue = integerOf(*port);
  if (!portValue) return std::nullopt;
  config.socksPort = *portValue;
  if (!routes->is_array()) return std::nullopt;
  for (const auto& r : *routes) {
    if (!r.is_string()) return std::nullopt;
    config.scopedRoutes.push_back(r.get<std::string>());
  }
  if (const auto dns = object.find("dns"); dns != object.end() && !dns->is_null()) {
    if (!dns->is_boolean()) return std::nullopt;
    config.dns = dns->get<bool>();
  }
  return config;
}

Json toJson(const DaemonStatus& status) {
  return {{"up", status.up},
          {"phase", status.phase},
          {"error", status.error},
          {"utun", status.utun},
          {"socksPort", status.socksPort},
          {"scopedRoutes", status.scopedRoutes},
          {"fullCapture", status.fullCapture},
          {"dns", status.dns},
          {"pid", status.pid}};
}

// The client's reading of a status object: each key of the wrong JSON type (or
// absent) gives its field's default.
DaemonStatus statusFrom(const Json& object) {
  const auto at = [&](const char* key) -> const Json* {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  const auto boolean = [&](const char* key) {
    const Json* v = at(key);
    return v && v->is_boolean() && v->get<bool>();
  };
  const auto text = [&](const char* key) {
    const Json* v = at(key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  const auto integer = [&](const char* key) {
    const Json* v = at(key);
    return v ? integerOf(*v).value_or(0) : 0;
  };
  DaemonStatus status;
  status.up = boolean("up");
  status.phase = text("phase");
  status.error = text("error");
  status.utun = text("utun");
  status.socksPort = integer("socksPort");
  if (const Json* routes = at("scopedRoutes"); routes && routes->is_array()) {
    for (const auto& r : *routes) {
      if (!r.is_string()) {
        status.scopedRoutes.clear();
        break;
      }
      status.scopedRoutes.push_back(r.get<std::string>());
    }
  }
  status.fullCapture = boolean("fullCapture");
  status.dns = boolean("dns");
  const int64_t pid = integer("pid");
  if (pid >= std::numeric_limits<int32_t>::min() && pid <= std::numeric_limits<int32_t>::max())
    status.pid = static_cast<int32_t>(pid);
  return status;
}

}  // namespace

std::string_view methodName(ControlMethod method) {
  switch (method) {
    case ControlMethod::apply:
      return "apply";
    case ControlMethod::status:
      return "status";
  }
  return "status";
}

ControlMethod methodOf(const ControlRequest& request) {
  return std::holds_alternative<ApplyRequest>(request) ? ControlMethod::apply
                                                       : ControlMethod::status;
}

const ControlRequestId& idOf(const ControlReply& reply) {
  return std::visit([](const auto& r) -> const ControlRequestId& { return r.id; }, reply);
}

std::string encodeControlMessage(const ControlRequest& request) {
  Json message = {{"id", std::visit([](const auto& r) { return toJson(r.id); }, request)},
                  {"method", std::string(methodName(methodOf(request)))}};
  if (const auto* apply = std::get_if<ApplyRequest>(&request))
    message["config"] = apply->config ? toJson(*apply->config) : Json();
  return dump(message);
}

std::string encodeControlMessage(const ControlReply& reply) {
  Json message = {{"id", toJson(idOf(reply))}};
  if (const auto* accepted = std::get_if<AcceptedReply>(&reply)) {
    message["accepted"] = accepted->accepted;
  } else {
    const auto& status = std::get<StatusReply>(reply).status;
    message["status"] = status ? toJson(*status) : Json();
  }
  return dump(message);
}

std::optional<ControlRequest> decodeControlRequest(std::string_view body) {
  const auto message = parseBounded(body);
  if (!message || !message->is_object()) return std::nullopt;
  const auto id = message->find("id");
  const auto method = message->find("method");
  if (id == message->end() || method == message->end() || !method->is_string()) {
    return std::nullopt;
  }
  const auto requestId = requestIdOf(*id);
  if (!requestId) return std::nullopt;
  const auto& name = method->get_ref<const std::string&>();
  if (name == methodName(ControlMethod::apply)) {
    const auto config = message->find("config");
    return ApplyRequest{*requestId, config == message->end() ? std::nullopt : configFrom(*config)};
  }
  if (name == methodName(ControlMethod::status)) return StatusRequest{*requestId};
  return std::nullopt;
}

std::optional<ControlReply> decodeControlReply(std::string_view body,
                                               const WaitingMethod& waitingMethod) {
  // No depth limit here: the client only looks keys up in what the daemon wrote.
  const auto message = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::nullopt;
  const auto idAt = message.find("id");
  if (idAt == message.end()) return std::nullopt;
  const auto id = requestIdOf(*idAt);
  // The client's numbers never pass INT64_MAX.
  const int64_t* mine = id ? std::get_if<int64_t>(&*id) : nullptr;
  if (!mine) return std::nullopt;
  const auto method = waitingMethod(*mine);
  if (!method) return std::nullopt;
  if (*method == ControlMethod::apply) {
    const auto accepted = message.find("accepted");
    return AcceptedReply{
        *id, accepted != message.end() && accepted->is_boolean() && accepted->get<bool>()};
  }
  const auto status = message.find("status");
  if (status == message.end() || !status->is_object()) return StatusReply{*id, std::nullopt};
  return StatusReply{*id, statusFrom(*status)};
}

std::string encodeCaptureRequest(const DaemonConfig& config) {
  return dump(toJson(config));
}

std::optional<DaemonConfig> decodeCaptureRequest(std::string_view json) {
  const auto parsed = parseBounded(json);
  if (!parsed) return std::nullopt;
  return configFrom(*parsed);
}

}  // namespace velmora
