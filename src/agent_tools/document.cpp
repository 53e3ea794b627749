// Word-processing documents to plain text through pandoc (catdoc for the old binary Word
// format, which pandoc cannot read): no shell, the output streamed into the text limit, and
// a time limit after which the converter's whole process group is killed. The converter gets
// the file already opened inside the project as its standard input and reads it through
// /proc/self/fd/0, which reopens that very file: no path is ever resolved again.
#include <fcntl.h>
#include <unistd.h>

#include "agent_tools/agent_tools.hpp"
#include "core/process.hpp"

namespace quillomar::agent_tools {

namespace {

constexpr std::string_view kCouldNotRead = "Could not read that document.";
constexpr const char* kInput = "/proc/self/fd/0";

// What a ".doc" file holds: a Word 97-2003 document, or RTF that Word saved under that name.
std::string_view doc_kind(int fd) {
    char head[8] = {};
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    const std::string_view got(head, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (got == std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) return "word";
    if (got.starts_with("{\\rtf")) return "rtf";
    return "";
}

// The converter's command for an extension; nothing for formats none can read. catdoc
// prints any other file as text, so it only gets what is a Word document.
std::optional<std::vector<std::string>> command_for(int fd, std::string_view extension) {
    if (extension == "doc") {
        extension = doc_kind(fd);
        if (extension == "word") return std::vector<std::string>{"catdoc", "-d", "utf-8", "-w", kInput};
    }
    const char* reader = extension == "docx" ? "docx" : extension == "rtf" ? "rtf" : nullptr;
    if (!reader) return std::nullopt;
    return std::vector<std::string>{"pandoc",     "--sandbox",   std::string("--from=") + reader,
                                    "--to=plain", "--wrap=none", kInput};
}

// The converter could not be started: the system's own error text, which the agent gets.
bool not_started(const std::string& error) { return error.find("(os error ") != std::string::npos; }

}  // namespace

Result<Json> convert_document(int fd, std::string_view extension, std::chrono::milliseconds limit) {
    auto command = command_for(fd, extension);
    if (!command) return fail(std::string(kCouldNotRead));
    // From its start whatever was read before, and without O_NONBLOCK for the converter.
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail(last_os_error());
    if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(last_os_error());
    TextCollector text;
    auto status = proc::run_process_output(
        *command, limit, [&](std::string_view piece) { text.feed(piece); }, fd);
    if (!status) return fail(not_started(status.error()) ? status.error() : std::string(kCouldNotRead));
    if (*status != 0) return fail(std::string(kCouldNotRead));
    return std::move(text).finish();
}

}  // namespace quillomar::agent_tools
