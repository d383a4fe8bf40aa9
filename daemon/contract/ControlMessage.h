#pragma once
// The control socket's messages as values, and their JSON text (each one the body
// of a frame of ControlFrame.h):
//
//   request                                           reply
//   {"id": N, "method": "apply", "config": {...}}     {"id": N, "accepted": true|false}
//   {"id": N, "method": "status"}                     {"id": N, "status": {...} or null}
//
// N is the client's request number, echoed so replies may come in any order. The
// daemon reads a request strictly: a body that is no JSON, nests deeper than
// maxControlJsonDepth, is no object, or lacks an integer "id" or a known "method" is
// malformed. The client reads a reply as the answer to the request of its number, and
// each key of the wrong JSON type as its default. Keys that neither side knows are
// ignored.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/contract/DaemonConfig.h"
#include "daemon/contract/DaemonStatus.h"

namespace velmora {

enum class ControlMethod { apply, status };

// "apply", "status": a request's "method".
std::string_view methodName(ControlMethod method);

// A request number as it came: any JSON integer, so that the echo is the number sent.
// The client's own count up from 1; those past INT64_MAX are held unsigned.
using ControlRequestId = std::variant<int64_t, uint64_t>;

struct ApplyRequest {
  ControlRequestId id;
  // None when "config" is absent or is no capture request: the request is then
  // answered not accepted, and the connection stays. Written as null.
  std::optional<DaemonConfig> config;
  bool operator==(const ApplyRequest&) const = default;
};

struct StatusRequest {
  ControlRequestId id;
  bool operator==(const StatusRequest&) const = default;
};

using ControlRequest = std::variant<ApplyRequest, StatusRequest>;

// The answer to an apply request: true when the request was accepted (the outcome
// shows only in the status). Read as false unless "accepted" is the JSON true.
struct AcceptedReply {
  ControlRequestId id;
  bool accepted = false;
  bool operator==(const AcceptedReply&) const = default;
};

// The answer to a status request: none (null) when the daemon has no status to give.
// Read as none unless "status" is a JSON object.
struct StatusReply {
  ControlRequestId id;
  std::optional<DaemonStatus> status;
  bool operator==(const StatusReply&) const = default;
};

using ControlReply = std::variant<AcceptedReply, StatusReply>;

ControlMethod methodOf(const ControlRequest& request);
const ControlRequestId& idOf(const ControlReply& reply);

// The JSON text of a message (the body of its frame).
std::string encodeControlMessage(const ControlRequest& request);
std::string encodeControlMessage(const ControlReply& reply);

// A request as the daemon reads it; none when it is malformed (the connection is then
// closed).
std::optional<ControlRequest> decodeControlRequest(std::string_view body);

// Which request of the client's, by its number, a reply answers: that request's
// method, or none when no such request waits for a reply.
using WaitingMethod = std::function<std::optional<ControlMethod>(int64_t id)>;

// A reply as the client reads it: the answer to the waiting request of its number,
// read by that request's method. None when the body is no JSON object, or its "id"
// is no integer or names no waiting request (the client skips it).
std::optional<ControlReply> decodeControlReply(std::string_view body,
                                               const WaitingMethod& waitingMethod);

// The capture request's own JSON object: "enabled" (Bool), "socksPort" (an integer,
// also when written with an exact fraction or exponent), "scopedRoutes" (an array of
// strings) and the optional "dns" (Bool; absent or null for none). Decoding fails when
// the text is no JSON or nests past maxControlJsonDepth, a required key is missing or
// a value has the wrong JSON type; other keys are ignored.
std::string encodeCaptureRequest(const DaemonConfig& config);
std::optional<DaemonConfig> decodeCaptureRequest(std::string_view json);

}  // namespace velmora
