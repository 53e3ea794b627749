// The target commands and the small lookups over the folder store.
#include <algorithm>

#include "folders/folders.hpp"
#include "folders/resolve.hpp"

namespace quillomar::folders {

namespace fs = std::filesystem;

namespace {

// Shared error texts: `binding` returns kUnknownFolder for an id missing from the bindings map,
// and the target commands return kNoFolders for a target key that is not stored.
constexpr const char* kUnknownFolder = "unknown folder";
constexpr const char* kNoFolders = "no folders for target";

// The change rule: the change, its store written, then the sync woken (with no folder lock
// held, and only when something was stored).
Result<void> commit(Folders& folders, const Deps& deps, const std::function<Result<bool>()>& edit) {
    // `change` reports only success, so the edit's own verdict is carried out through `changed`. A
    // failed edit, or one that returns false, leaves it false and the sync is not woken.
    bool changed = false;
    auto done = change(folders, deps, [&]() -> Result<bool> {
        auto r = edit();
        if (r) changed = *r;
        return r;
    });
    // Runs after `change` has returned, so wake_sync is called with none of the folder locks held;
    // an empty wake_sync is skipped.
    if (done && changed && deps.wake_sync) deps.wake_sync();
    return done;
}

// Takes bindings_mu by itself, so the caller must not hold it. The commands below call it before
// they take targets_mu, which keeps the two locks from nesting.
bool is_bound(Folders& folders, std::string_view id) {
    std::lock_guard lock(folders.bindings_mu);
    return folders.bindings.find(std::string(id)) != folders.bindings.end();
}

// True when `id` is a target's main folder or any of its extras. add_folder_for uses it to keep
// each id once per target, and forget_folder uses it to find a binding still in use.
bool names(const Target& t, std::string_view id) {
    return t.binding_id == id || std::find(t.extra.begin(), t.extra.end(), id) != t.extra.end();
}

}  // namespace

OrderedJson FolderInfo::to_json() const {
    OrderedJson o = OrderedJson::object();
    o["bindingId"] = binding_id;
    o["label"] = label;
    o["available"] = available;
    o["lastUsedMs"] = last_used_ms;
    return o;
}

OrderedJson TargetFolder::to_json() const {
    OrderedJson o = OrderedJson::object();
    o["bindingId"] = binding_id;
    o["label"] = label;
    o["available"] = available;
    o["writeBack"] = write_back;
    return o;
}

OrderedJson FolderTarget::to_json() const {
    OrderedJson o = OrderedJson::object();
    o["target"] = target;
    o["bindingIds"] = binding_ids;
    return o;
}

// Accepts 1 to 128 ASCII letters, digits, '-', '_' and ':'. For example "doc:42" passes, while ""
// and "a b" fail.
bool valid_target(std::string_view key) {
    if (key.empty() || key.size() > 128) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == ':';
    });
}

// Reads the clock before taking the lock, so the locked section stays short; an unknown id is
// ignored.
void touch(Folders& folders, std::string_view binding_id) {
    auto now = now_ms();
    std::lock_guard lock(folders.bindings_mu);
    auto it = folders.bindings.find(std::string(binding_id));
    if (it != folders.bindings.end()) it->second.last_used_ms = now;
}

// Returns the binding by value, so the caller can use its path after the lock is released.
Result<Binding> binding(Folders& folders, std::string_view binding_id) {
    std::lock_guard lock(folders.bindings_mu);
    auto it = folders.bindings.find(std::string(binding_id));
    if (it == folders.bindings.end()) return fail(kUnknownFolder);
    return it->second;
}

std::vector<std::pair<std::string, fs::path>> all_bindings(Folders& folders) {
    std::lock_guard lock(folders.bindings_mu);
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto& [id, b] : folders.bindings) out.emplace_back(b.label, b.path);
    return out;
}

std::vector<FolderInfo> list_folders(Folders& folders) {
    // Rows are copied under the lock and availability is checked after it is released, so
    // folder_available never runs while bindings_mu is held.
    std::vector<std::pair<FolderInfo, fs::path>> rows;
    {
        std::lock_guard lock(folders.bindings_mu);
        for (const auto& [id, b] : folders.bindings)
            rows.push_back({FolderInfo{id, b.label, false, b.last_used_ms}, b.path});
    }
    std::vector<FolderInfo> out;
    for (auto& [info, path] : rows) {
        info.available = folder_available(path);
        out.push_back(std::move(info));
    }
    // Most recently used first; stable_sort keeps the map's order among folders with equal stamps.
    std::stable_sort(out.begin(), out.end(),
                     [](const FolderInfo& a, const FolderInfo& b) { return a.last_used_ms > b.last_used_ms; });
    return out;
}

Result<void> forget_folder(Folders& folders, const Deps& deps, std::string_view binding_id) {
    // An unknown id also makes the edit return true, so the store is written, but `forgotten`
    // stays false and no watcher is looked up.
    bool forgotten = false;
    auto done = commit(folders, deps, [&]() -> Result<bool> {
        {
            std::lock_guard lock(folders.targets_mu);
            for (const auto& [key, t] : folders.targets)
                if (names(t, binding_id)) return false;  // still in use: the page must take it off every target first
        }
        // targets_mu was released at the end of the block above, so the two locks are never held
        // together here.
        std::lock_guard lock(folders.bindings_mu);
        forgotten = folders.bindings.erase(std::string(binding_id)) > 0;
        return true;
    });
    if (!done || !forgotten) return done;
    // Stays empty when the binding had no watcher, and resetting it then does nothing.
    std::unique_ptr<Watcher> watcher;
    {
        std::lock_guard lock(folders.watchers_mu);
        auto it = folders.watchers.find(std::string(binding_id));
        if (it != folders.watchers.end()) {
            watcher = std::move(it->second);
            folders.watchers.erase(it);
        }
    }
    watcher.reset();  // stopping may wait for the watcher's thread: outside the lock
    return done;
}

// Reports only the main folder; folders_for adds the extras. Gives nothing when the target is
// unknown or its main binding has been forgotten.
std::optional<TargetFolder> folder_for(Folders& folders, std::string_view target) {
    std::string main;
    bool write_back;
    {
        std::lock_guard lock(folders.targets_mu);
        auto it = folders.targets.find(std::string(target));
        if (it == folders.targets.end()) return std::nullopt;
        main = it->second.binding_id;
        write_back = it->second.write_back;
    }
    auto b = binding(folders, main);
    if (!b) return std::nullopt;
    return TargetFolder{main, b->label, folder_available(b->path), write_back};
}

// Copies the target under targets_mu, then reads the bindings under bindings_mu, never holding
// both. Ids whose binding is gone are skipped, so the list can be shorter than the target's ids,
// and only the main folder can report write-back.
std::vector<TargetFolder> folders_for(Folders& folders, std::string_view target) {
    Target t;
    {
        std::lock_guard lock(folders.targets_mu);
        auto it = folders.targets.find(std::string(target));
        if (it == folders.targets.end()) return {};
        t = it->second;
    }
    std::vector<std::pair<TargetFolder, fs::path>> rows;
    {
        std::lock_guard lock(folders.bindings_mu);
        auto add = [&](const std::string& id) {
            auto it = folders.bindings.find(id);
            if (it == folders.bindings.end()) return;
            rows.push_back(
                {TargetFolder{id, it->second.label, false, id == t.binding_id && t.write_back}, it->second.path});
        };
        add(t.binding_id);
        for (const auto& id : t.extra) add(id);
    }
    std::vector<TargetFolder> out;
    for (auto& [row, path] : rows) {
        row.available = folder_available(path);
        out.push_back(std::move(row));
    }
    return out;
}

// With no binding_id the whole target is erased, including its extras and its read-only flag.
// Otherwise the id becomes the main folder: the old extras are kept minus that id, read_only
// carries over, and write_back defaults to true. The old main id is dropped, so {main A, extras
// [B, C]} set to B gives {main B, extras [C]}.
Result<void> set_folder_for(Folders& folders, const Deps& deps, std::string_view target,
                            std::optional<std::string_view> binding_id, std::optional<bool> write_back) {
    if (!valid_target(target)) return fail("invalid target");
    return commit(folders, deps, [&]() -> Result<bool> {
        if (!binding_id) {
            std::lock_guard lock(folders.targets_mu);
            folders.targets.erase(std::string(target));
            return true;
        }
        if (!is_bound(folders, *binding_id)) return fail(kUnknownFolder);
        // touch takes bindings_mu, so it runs before targets_mu is locked.
        touch(folders, *binding_id);
        std::lock_guard lock(folders.targets_mu);
        Target next{std::string(*binding_id), write_back.value_or(true), {}, false};
        auto it = folders.targets.find(std::string(target));
        if (it != folders.targets.end()) {
            for (const auto& id : it->second.extra)
                if (id != *binding_id) next.extra.push_back(id);
            next.read_only = it->second.read_only;
        }
        folders.targets[std::string(target)] = std::move(next);
        return true;
    });
}

// A new target gets the id as its main folder with write-back on, and an existing one gets it
// appended to its extras unless it is already named. For example {main A, [B]} plus C gives {main
// A, [B, C]}, and plus A leaves it unchanged but still counts as a change.
Result<void> add_folder_for(Folders& folders, const Deps& deps, std::string_view target, std::string_view binding_id) {
    if (!valid_target(target)) return fail("invalid target");
    return commit(folders, deps, [&]() -> Result<bool> {
        if (!is_bound(folders, binding_id)) return fail(kUnknownFolder);
        touch(folders, binding_id);
        std::lock_guard lock(folders.targets_mu);
        auto it = folders.targets.find(std::string(target));
        if (it == folders.targets.end())
            folders.targets.emplace(std::string(target), Target{std::string(binding_id), true, {}, false});
        else if (!names(it->second, binding_id))
            it->second.extra.emplace_back(binding_id);
        return true;
    });
}

// An unknown target or id is no error. When the main folder is removed, the first extra takes its
// place: {main A, [B, C]} minus A gives {main B, [C]}. A target that loses its last folder is
// erased, and write_back and read_only stay with it otherwise.
Result<void> remove_folder_for(Folders& folders, const Deps& deps, std::string_view target,
                               std::string_view binding_id) {
    return commit(folders, deps, [&]() -> Result<bool> {
        std::lock_guard lock(folders.targets_mu);
        auto it = folders.targets.find(std::string(target));
        if (it != folders.targets.end()) {
            Target& t = it->second;
            std::erase(t.extra, binding_id);
            if (t.binding_id == binding_id) {
                if (t.extra.empty()) {
                    folders.targets.erase(it);
                } else {
                    t.binding_id = std::move(t.extra.front());
                    t.extra.erase(t.extra.begin());
                }
            }
        }
        return true;
    });
}

// Makes a folder that is already on the target its main folder and puts the old main at the front
// of the extras. For example {main A, [B, C]} with C gives {main C, [A, B]}. An id that is already
// the main folder changes nothing, but the edit still returns true.
Result<void> set_output_folder(Folders& folders, const Deps& deps, std::string_view target,
                               std::string_view binding_id) {
    return commit(folders, deps, [&]() -> Result<bool> {
        std::lock_guard lock(folders.targets_mu);
        auto it = folders.targets.find(std::string(target));
        if (it == folders.targets.end()) return fail(kNoFolders);
        Target& t = it->second;
        if (t.binding_id != binding_id) {
            auto pos = std::find(t.extra.begin(), t.extra.end(), binding_id);
            if (pos == t.extra.end()) return fail("folder not bound to target");
            t.extra.erase(pos);
            t.extra.insert(t.extra.begin(), std::move(t.binding_id));
            t.binding_id = std::string(binding_id);
        }
        return true;
    });
}

// A target with no stored folders counts as editable; only the read_only flag set through
// set_agent_can_edit refuses.
bool agent_can_edit(Folders& folders, std::string_view target) {
    std::lock_guard lock(folders.targets_mu);
    auto it = folders.targets.find(std::string(target));
    return it == folders.targets.end() || !it->second.read_only;
}

// Fails for a target that has no folders. New targets from add_folder_for start editable, and
// set_folder_for keeps the flag when it changes the main folder.
Result<void> set_agent_can_edit(Folders& folders, const Deps& deps, std::string_view target, bool can_edit) {
    return commit(folders, deps, [&]() -> Result<bool> {
        std::lock_guard lock(folders.targets_mu);
        auto it = folders.targets.find(std::string(target));
        if (it == folders.targets.end()) return fail(kNoFolders);
        it->second.read_only = !can_edit;
        return true;
    });
}

// Lists each target whose key starts with `prefix` (an empty prefix matches all), main id first,
// without checking that the bindings still exist.
std::vector<FolderTarget> folder_targets(Folders& folders, std::string_view prefix) {
    std::lock_guard lock(folders.targets_mu);
    std::vector<FolderTarget> out;
    for (const auto& [key, t] : folders.targets) {
        if (!key.starts_with(prefix)) continue;
        FolderTarget ft{key, {t.binding_id}};
        ft.binding_ids.insert(ft.binding_ids.end(), t.extra.begin(), t.extra.end());
        out.push_back(std::move(ft));
    }
    return out;
}

// The opener is asked only after the binding exists and its folder is available; otherwise the
// binding's error or "folder not found" is returned.
Result<void> open_local_folder(Folders& folders, platform::Opener& opener, std::string_view binding_id) {
    auto b = binding(folders, binding_id);
    if (!b) return fail(b.error());
    if (!folder_available(b->path)) return fail("folder not found");
    // The path's own bytes: a lossy copy of a non-UTF-8 name would name a folder that is not there.
    return opener.open(b->path.native());
}

// rel_path goes through resolve, so only an existing path inside the folder reaches the opener;
// resolve's error texts pass through unchanged.
Result<void> reveal_local_file(Folders& folders, platform::Opener& opener, std::string_view binding_id,
                               std::string_view rel_path) {
    auto b = binding(folders, binding_id);
    if (!b) return fail(b.error());
    auto file = resolve(b->path, rel_path);
    if (!file) return fail(file.error());
    return opener.reveal(*file);
}

}  // namespace quillomar::folders
