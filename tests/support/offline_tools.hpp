// The agent tools with no registered device and a service address nothing answers at: for
// calls that stay on this computer (reading, listing, refusals).
#pragma once

#include <optional>
#include <string>

#include "agent_tools/agent_tools.hpp"
#include "core/http.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "localfiles/hash.hpp"

namespace quillomar::test {

struct OfflineTools {
    folders::Folders folders;
    folder_access::FolderAccess access;
    localfiles::LocalFiles local;
    agent_tools::Deps services{folders,
                               access,
                               local,
                               [] { return std::optional<service::Device>(); },
                               [] { return std::string("http://127.0.0.1:9"); },
                               {},
                               nullptr};
    agent_tools::AgentTools tools;
    http::Client client;
    const agent_tools::CallContext ctx{tools, services, client};
};

}  // namespace quillomar::test
