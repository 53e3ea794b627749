// The one way requests to the service's HTTP API are built: the service origin followed by
// the API path, the device token in "X-Device-Token", a JSON body with
// "Content-Type: application/json" (and no Content-Type without a body), no other header of
// ours. The HTTP client drops the token when a redirect leaves the origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/url.hpp"

namespace quillomar::service {

struct ServiceCall {
    std::string method = "GET";
    std::string path;          // e.g. "/api/activity"
    QueryPairs query;          // appended form-urlencoded when not empty
    std::optional<Json> body;  // sent as compact JSON, keys in ascending order
};

// Fails before anything is sent when origin + path is no address (the "null" origin of an
// opaque start URL).
Result<http::Request> service_request(std::string_view origin, std::string_view token, const ServiceCall& call);

}  // namespace quillomar::service
