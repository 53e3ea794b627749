/*
 * Registers the page's set_language command: reads the required "lang" text, applies it, answers
 * null.
 */
#include "i18n/i18n.hpp"
#include "ipc/context.hpp"

namespace quillomar::i18n {

void install(ipc::Context& ctx) {
    ctx.handle("set_language", [](ipc::Context&, const ipc::ArgReader& a) -> ipc::Answer {
        IPC_ARG(lang, a.text("lang"));
        set_language(lang);
        return OrderedJson(nullptr);
    });
}

}  // namespace quillomar::i18n
