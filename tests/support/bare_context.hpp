// An ipc::Context over do-nothing platform facilities and no module installed, for tests that
// install one module's parts (its loops, its start and stop steps) by hand.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "ipc/context.hpp"
#include "support/platform_stubs.hpp"

namespace quillomar::test {

struct RecordedNotices : ipc::Notices {
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> sent;
    void emit(std::string_view kind, const Json& payload) override {
        std::lock_guard lock(mu);
        sent.emplace_back(kind, payload);
    }
};

struct BareContext {
    Records records;
    RecordedNotices notices;
    NoOpener opener;
    NoDialogs dialogs;
    ipc::Context ctx{records, notices,
                     ipc::Facilities{[this]() -> platform::Opener& { return opener; },
                                     [this]() -> platform::Dialogs& { return dialogs; }}};
};

}  // namespace quillomar::test
