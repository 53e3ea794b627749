// Word-processing documents to plain text through pandoc: no shell, nothing on standard
// input, the output streamed into the text limit, and a time limit after which the
// converter's whole process group is killed.
#include "agent_tools/agent_tools.hpp"
#include "core/process.hpp"

namespace quillomar::agent_tools {

namespace {

constexpr std::string_view kCouldNotRead = "Could not read that document.";

// The converter's reader for an extension; nothing for formats it cannot read.
const char* reader_for(std::string_view extension) {
    if (extension == "docx") return "docx";
    if (extension == "rtf") return "rtf";
    return nullptr;
}

// The converter could not be started: the system's own error text, which the agent gets.
bool not_started(const std::string& error) { return error.find("(os error ") != std::string::npos; }

}  // namespace

Result<Json> convert_document(const std::filesystem::path& file, std::string_view extension,
                              std::chrono::milliseconds limit) {
    const char* reader = reader_for(extension);
    if (!reader) return fail(std::string(kCouldNotRead));
    TextCollector text;
    auto status = proc::run_process_output(
        {"pandoc", "--sandbox", std::string("--from=") + reader, "--to=plain", "--wrap=none", file.string()}, limit,
        [&](std::string_view piece) { text.feed(piece); });
    if (!status) return fail(not_started(status.error()) ? status.error() : std::string(kCouldNotRead));
    if (*status != 0) return fail(std::string(kCouldNotRead));
    return std::move(text).finish();
}

}  // namespace quillomar::agent_tools
