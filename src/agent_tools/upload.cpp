// Uploading a project file to the service: resolve, part uploads, complete.
#include <fmt/format.h>

#include "agent_tools/agent_tools.hpp"
#include "folders/types.hpp"
#include "localfiles/upload.hpp"

namespace quillomar::agent_tools {

namespace {

// POSTs a JSON body to an API path and reads the answer as JSON, whatever its status.
Result<Json> post_json(const CallContext& ctx, const service::Device& device, std::string_view origin,
                       std::string_view path, const Json& body) {
    http::Request request;
    request.method = "POST";
    request.url = fmt::format("{}{}", origin, path);
    request.headers = {{"X-Device-Token", device.token}, {"Content-Type", "application/json"}};
    request.body = dump_compact(body);
    // Any status is accepted, so an error answer still arrives as a JSON body, and callers look in
    // it for "error".
    return json_value(ctx.client.answer(request, http::any_status()));
}

// Gives nothing for a non-object, a missing key or a value that is not a string.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A missing "parts" array gives an empty list, and entries without an unsigned partNumber or a
// string url are skipped.
std::vector<localfiles::PartUrl> read_parts(const Json& answer) {
    std::vector<localfiles::PartUrl> parts;
    auto it = answer.find("parts");
    if (it == answer.end() || !it->is_array()) return parts;
    for (const auto& p : *it) {
        if (!p.is_object()) continue;
        auto number = p.find("partNumber");
        auto url = text_member(p, "url");
        if (number == p.end() || !number->is_number_unsigned() || !url) continue;
        parts.push_back({number->get<std::uint64_t>(), std::move(*url)});
    }
    return parts;
}

// "type" is the mime type up to its '/': "image/png" gives "image", and a mime type without a
// slash is used whole.
Json media_value(const localfiles::FileFacts& facts, std::string url, Json key) {
    const auto slash = facts.mime_type.find('/');
    return Json{{"url", std::move(url)}, {"key", std::move(key)},       {"mimeType", facts.mime_type},
                {"size", facts.size},    {"fileName", facts.file_name}, {"type", facts.mime_type.substr(0, slash)}};
}

}  // namespace

Result<Json> upload(const CallContext& ctx, std::string_view binding_id, std::string_view rel_path) {
    const Deps& services = ctx.services;
    auto device = services.current_device();
    if (!device) return fail("signed out");
    const std::string origin = services.site_origin();

    // The file is hashed first, because resolve looks the file up by its sha256, size and mime
    // type.
    auto facts = localfiles::hash_file(services.local_files, services.folders, binding_id, rel_path);
    if (!facts) return fail(facts.error());

    auto resolved = post_json(ctx, *device, origin, "/api/local-files/resolve",
                              Json{{"sha256", facts->sha256}, {"size", facts->size}, {"mimeType", facts->mime_type}});
    if (!resolved) return fail(resolved.error());
    // A service error wins over everything else in the resolve answer.
    if (auto error = text_member(*resolved, "error")) return fail(*error);
    // A url here means the service already holds this content, so nothing is uploaded; the key is
    // null when the answer has none.
    if (auto url = text_member(*resolved, "url")) {
        auto key = text_member(*resolved, "key");
        return media_value(*facts, std::move(*url), key ? Json(*key) : Json(nullptr));
    }
    auto key = text_member(*resolved, "key");
    auto upload_id = text_member(*resolved, "uploadId");
    // partSize is read only from an object answer; otherwise it counts as missing and the upload
    // is not started.
    auto part_size = resolved->is_object() ? resolved->find("partSize") : resolved->end();
    if (!key || !upload_id || part_size == resolved->end() || !part_size->is_number_unsigned())
        return fail("upload not started");

    // Progress notices are dropped when no listener is set.
    auto emit = [&services](const Json& notice) {
        if (services.upload_progress) services.upload_progress(notice);
    };
    auto sent = localfiles::upload_parts(services.folders, binding_id, rel_path, *upload_id,
                                         part_size->get<std::uint64_t>(), read_parts(*resolved), emit);
    if (!sent) return fail(sent.error());

    // Complete names the key and the uploadId from resolve, together with the file size from
    // hashing.
    auto completed = post_json(ctx, *device, origin, "/api/local-files/complete",
                               Json{{"key", *key}, {"uploadId", *upload_id}, {"size", facts->size}});
    if (!completed) return fail(completed.error());
    // A url is the result even if an error is also present; an answer with neither gives "upload
    // failed".
    if (auto url = text_member(*completed, "url")) return media_value(*facts, std::move(*url), Json(*key));
    if (auto error = text_member(*completed, "error")) return fail(*error);
    return fail("upload failed");
}

Result<Json> upload_for_tool(const CallContext& ctx, const std::vector<ProjectFolder>& folders, std::string_view path) {
    auto at = resolve_tool_path(folders, path);
    if (!at) return fail(at.error());
    // Only image, video and audio files go further, and this check runs before any request is
    // sent.
    const auto kind = folders::media_type(at->path);
    if (kind != "image" && kind != "video" && kind != "audio")
        return fail(fmt::format("{} is not an image, video or audio file.", path));
    return upload(ctx, at->at.folder.binding_id, at->at.rel);
}

}  // namespace quillomar::agent_tools
