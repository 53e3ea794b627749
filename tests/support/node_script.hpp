// Runs a Node.js script of the source tree over JSON input: differential tests against
// what a browser engine makes of the same cases.
#pragma once

#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quillomar::test {

// Runs `script` (relative to the source tree) with `input` as compact JSON on standard input
// and answers its standard output parsed as JSON. Fails when node is missing or exits non-zero.
Result<Json> run_node_script(const std::string& script, const Json& input);

}  // namespace quillomar::test
