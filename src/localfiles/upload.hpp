// Part uploads: the parts of a file of a bound folder, each PUT to the presigned address the
// service handed out for it, at most three at a time, with progress told to the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "folders/folders.hpp"

namespace quillomar::localfiles {

struct PartUrl {
    std::uint64_t part_number = 0;  // from 1
    std::string url;
};

// One element of the command's `parts`: an object {"partNumber", "url"} (other keys ignored)
// or an array of exactly those two values. Errors are the JSON reader's causes:
// "missing field `partNumber`", "invalid type: string \"x\", expected u64",
// "invalid length 1, expected struct PartUrl with 2 elements", ...
Result<PartUrl> read_part_url(const Json& value);

struct UploadOptions {
    // A part whose transfer moves fewer than `low_speed_limit` bytes/s for `low_speed_time`
    // fails; there is no total time-out.
    long low_speed_limit = 1;
    std::chrono::seconds low_speed_time{60};
};

// Sends part n (bytes from (n - 1) * part_size, at most part_size, up to the end of the
// file) of each listed part to its https address with one PUT, at most three in flight,
// streamed from the file so memory does not grow with part_size. After each part, `emit`
// gets the uploadProgress payload {"sent", "total", "uploadId"}. The first failure ends the
// call: parts in flight are dropped, the rest never start, nothing is retried. Blocks the
// calling task; the parts run on the blocking pool.
// Errors: the texts of resolve_file, the system's text, "invalid upload" (part size 0, an
// address not beginning with "https://"), "invalid upload: part numbers count from 1",
// "invalid upload: part {n} starts beyond the largest file offset" (all before any request),
// "part {n}: {client error}", "part {n} returned HTTP {status} {reason}".
Result<void> upload_parts(folders::Folders& folders, std::string_view binding_id, std::string_view rel_path,
                          std::string_view upload_id, std::uint64_t part_size, const std::vector<PartUrl>& parts,
                          const std::function<void(const Json&)>& emit, const UploadOptions& options = {});

}  // namespace quillomar::localfiles
