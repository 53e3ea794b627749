#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "folders/watcher.hpp"

namespace quillomar::folder_access {

void watch(folders::Folders& folders, FolderAccess& access, const std::string& binding_id,
           const folders::ChangeFn& on_change) {
    auto b = folders::binding(folders, binding_id);
    if (!b) return;
    if (!access.settled.load() && protected_place(b->path)) return;
    auto watcher = folders::watch_tree(
        b->path,
        [on_change, binding_id] {
            if (on_change) on_change(binding_id);
        },
        folders.first_scans);
    if (!watcher) return;
    folders::Watcher* mine = watcher->get();
    std::unique_ptr<folders::Watcher> old;
    {
        std::lock_guard lock(folders.watchers_mu);
        auto& slot = folders.watchers[binding_id];
        old = std::move(slot);
        slot = std::move(*watcher);
    }
    old.reset();  // waits for the old thread: outside the lock

    // Forgotten while this watcher was starting: forgetting may have looked for a watcher
    // before this one was in the map, so take it out again.
    if (!folders::binding(folders, binding_id)) {
        std::unique_ptr<folders::Watcher> orphan;
        {
            std::lock_guard lock(folders.watchers_mu);
            auto it = folders.watchers.find(binding_id);
            if (it != folders.watchers.end() && it->second.get() == mine) {
                orphan = std::move(it->second);
                folders.watchers.erase(it);
            }
        }
    }
}

void watch_all(folders::Folders& folders, FolderAccess& access, const folders::ChangeFn& on_change) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(folders.bindings_mu);
        for (const auto& [id, b] : folders.bindings) ids.push_back(id);
    }
    for (const auto& id : ids) {
        bool running;
        {
            std::lock_guard lock(folders.watchers_mu);
            auto it = folders.watchers.find(id);
            // A watcher whose folder went away is started afresh, in case it is back.
            running = it != folders.watchers.end() && it->second && it->second->watching();
        }
        if (!running) watch(folders, access, id, on_change);
    }
}

}  // namespace quillomar::folder_access
