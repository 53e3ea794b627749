/*
 * Builds the HTTP request for one service call: origin and path are joined as text and parsed
 * once, so an origin that cannot begin an address fails here, before the client sends anything.
 */
#include "service/service_api.hpp"

namespace quillomar::service {

Result<http::Request> service_request(std::string_view origin, std::string_view token, const ServiceCall& call) {
    std::string address(origin);
    address += call.path;
    auto url = Url::parse(address);
    if (!url) return fail("invalid service address: " + url.error());
    if (!call.query.empty()) url->set_query_pairs(call.query);

    http::Request request;
    request.method = call.method;
    request.url = url->href();
    request.headers.emplace_back("X-Device-Token", std::string(token));
    if (call.body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = dump_compact(*call.body);
    }
    return request;
}

}  // namespace quillomar::service
