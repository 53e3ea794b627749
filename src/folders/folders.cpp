// The folder store: reading, writing and the snapshot.
#include "folders/folders.hpp"

#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <expected>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/log.hpp"

namespace quillomar::folders {

namespace fs = std::filesystem;

namespace {

// Names the store file inside the config dir; also used in log and error texts so they name the
// file the user sees.
constexpr const char* kStoreName = "local-folders.json";

// The two maps as they travel between the file and memory: parse_store fills one, load moves it
// into Folders, copy_maps copies both under their locks, and change keeps one as the copy to put
// back.
struct Stored {
    std::map<std::string, Binding> bindings;
    std::map<std::string, Target> targets;
};

// ---- strict reading ----
// A tree that keeps every member of an object, duplicates included, so that a listed key given
// twice can be refused (the ordinary DOM would silently keep one of them).
struct Node {
    // Float keeps no value: no reader accepts a float, so only its kind is needed to refuse it.
    // Members stay in file order with duplicates, so pick_members can see a key given twice.
    enum class Kind { Null, Bool, Int, UInt, Float, String, Object, Array } kind = Kind::Null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    std::string s;
    std::vector<std::pair<std::string, Node>> members;
    std::vector<Node> items;
};

// A SAX handler that builds the Node tree. stack_ points at the open containers; those pointers
// stay valid because only the innermost open container ever grows, and it is popped before its
// parent gets another element.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    Node root;

    bool null() override { return put(Node{}); }
    bool boolean(bool v) override {
        Node n;
        n.kind = Node::Kind::Bool;
        n.b = v;
        return put(std::move(n));
    }
    bool number_integer(number_integer_t v) override {
        Node n;
        n.kind = Node::Kind::Int;
        n.i = v;
        return put(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Node n;
        n.kind = Node::Kind::UInt;
        n.u = v;
        return put(std::move(n));
    }
    bool number_float(number_float_t, const string_t&) override {
        Node n;
        n.kind = Node::Kind::Float;
        return put(std::move(n));
    }
    bool string(string_t& v) override {
        Node n;
        n.kind = Node::Kind::String;
        n.s = std::move(v);
        return put(std::move(n));
    }
    // Returning false from any event stops sax_parse, which then answers false, so binary input
    // refuses the whole file.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        Node n;
        n.kind = Node::Kind::Object;
        return open(std::move(n));
    }
    bool key(string_t& k) override {
        // Adds the member with a null node; the value event that follows fills it through slot().
        stack_.back()->members.emplace_back(std::move(k), Node{});
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        Node n;
        n.kind = Node::Kind::Array;
        return open(std::move(n));
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    // Turns a syntax error into a false answer from sax_parse instead of an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    std::vector<Node*> stack_;
    bool started_ = false;

    // Where the next value goes: the root for the first event, a new item at the end of an open
    // array, otherwise the member that key() just added to the open object.
    Node* slot() {
        if (stack_.empty()) {
            started_ = true;
            return &root;
        }
        Node* top = stack_.back();
        if (top->kind == Node::Kind::Array) {
            top->items.emplace_back();
            return &top->items.back();
        }
        return &top->members.back().second;
    }
    bool put(Node n) {
        *slot() = std::move(n);
        return true;
    }
    bool open(Node n) {
        Node* at = slot();
        *at = std::move(n);
        stack_.push_back(at);
        return true;
    }
};

// Members of an object by listed key; false when a listed key occurs twice.
template <std::size_t N>
bool pick_members(const Node& obj, const std::array<std::string_view, N>& keys, std::array<const Node*, N>& out) {
    // Unlisted keys are skipped and absent ones stay null. Example: {"path":"a","path":"b"} finds
    // "path" a second time while its slot is already set, so it answers false.
    out.fill(nullptr);
    for (const auto& [k, v] : obj.members)
        for (std::size_t i = 0; i < N; ++i)
            if (k == keys[i]) {
                if (out[i]) return false;
                out[i] = &v;
            }
    return true;
}

// A binding needs string "path" and "label"; "last_used_ms" may be absent (stays 0) but, when
// present, must be a non-negative integer. Example: -5 arrives as Int below zero and 1.5 as Float,
// so both refuse the binding. Unknown keys are ignored.
std::optional<Binding> read_binding(const Node& n) {
    if (n.kind != Node::Kind::Object) return std::nullopt;
    std::array<const Node*, 3> m;
    if (!pick_members(n, std::array<std::string_view, 3>{"path", "label", "last_used_ms"}, m)) return std::nullopt;
    if (!m[0] || m[0]->kind != Node::Kind::String) return std::nullopt;
    if (!m[1] || m[1]->kind != Node::Kind::String) return std::nullopt;
    Binding b{fs::path(m[0]->s), m[1]->s, 0};
    if (m[2]) {
        if (m[2]->kind == Node::Kind::UInt)
            b.last_used_ms = m[2]->u;
        else if (m[2]->kind == Node::Kind::Int && m[2]->i >= 0)
            b.last_used_ms = static_cast<std::uint64_t>(m[2]->i);
        else
            return std::nullopt;
    }
    return b;
}

// A target needs string "bindingId" and bool "writeBack"; "extra" may be absent, else an array of
// strings only; "readOnly" may be absent (false), else a bool. Nothing here checks that extra ids
// exist, repeat, or name the main folder.
std::optional<Target> read_target(const Node& n) {
    if (n.kind != Node::Kind::Object) return std::nullopt;
    std::array<const Node*, 4> m;
    if (!pick_members(n, std::array<std::string_view, 4>{"bindingId", "writeBack", "extra", "readOnly"}, m))
        return std::nullopt;
    if (!m[0] || m[0]->kind != Node::Kind::String) return std::nullopt;
    if (!m[1] || m[1]->kind != Node::Kind::Bool) return std::nullopt;
    Target t{m[0]->s, m[1]->b, {}, false};
    if (m[2]) {
        if (m[2]->kind != Node::Kind::Array) return std::nullopt;
        for (const auto& item : m[2]->items) {
            if (item.kind != Node::Kind::String) return std::nullopt;
            t.extra.push_back(item.s);
        }
    }
    if (m[3]) {
        if (m[3]->kind != Node::Kind::Bool) return std::nullopt;
        t.read_only = m[3]->b;
    }
    return t;
}

// All or nothing: one malformed binding or target refuses the whole file, and load then marks the
// store unreadable, so the first write moves the file aside rather than overwriting it.
std::optional<Stored> parse_store(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // a byte-order mark is not white space
    TreeBuilder tree;
    bool ok = false;
    try {
        // The final true makes the parse strict, so anything after the value fails; exceptions
        // still reaching here count as failure too.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &tree, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (!ok || tree.root.kind != Node::Kind::Object) return std::nullopt;
    std::array<const Node*, 2> top;
    // A repeated "bindings" or "targets" refuses the file; any other top-level key is ignored.
    // Only "bindings" is required.
    if (!pick_members(tree.root, std::array<std::string_view, 2>{"bindings", "targets"}, top)) return std::nullopt;
    if (!top[0] || top[0]->kind != Node::Kind::Object) return std::nullopt;
    Stored st;
    for (const auto& [id, node] : top[0]->members) {
        auto b = read_binding(node);
        if (!b) return std::nullopt;
        st.bindings[id] = std::move(*b);  // a later duplicate wins
    }
    // "targets" may be absent, giving no targets; when present it must be an object, with a later
    // duplicate key winning as for bindings.
    if (top[1]) {
        if (top[1]->kind != Node::Kind::Object) return std::nullopt;
        for (const auto& [key, node] : top[1]->members) {
            auto t = read_target(node);
            if (!t) return std::nullopt;
            st.targets[key] = std::move(*t);
        }
    }
    return st;
}

// ---- writing ----

std::string serialise_store(const Stored& st) {
    // OrderedJson keeps insertion order and std::map iterates by key, so the file lists ids and
    // target keys in byte order and the same maps always give the same text.
    OrderedJson bindings = OrderedJson::object();
    for (const auto& [id, b] : st.bindings) {
        // A path that is not UTF-8 cannot be a JSON string. Leaving that one binding out keeps
        // every other change saved; it lives in memory for this run only.
        if (!is_valid_utf8(b.path.native())) {
            log_line("folders", "not saving a folder whose path is not UTF-8 text");
            continue;
        }
        OrderedJson o = OrderedJson::object();
        o["path"] = b.path.native();
        o["label"] = b.label;
        o["last_used_ms"] = b.last_used_ms;
        bindings[id] = std::move(o);
    }
    OrderedJson targets = OrderedJson::object();
    for (const auto& [key, t] : st.targets) {
        OrderedJson o = OrderedJson::object();
        o["bindingId"] = t.binding_id;
        o["writeBack"] = t.write_back;
        o["extra"] = t.extra;
        o["readOnly"] = t.read_only;
        targets[key] = std::move(o);
    }
    OrderedJson root = OrderedJson::object();
    root["bindings"] = std::move(bindings);
    root["targets"] = std::move(targets);
    // Indented by two spaces; the text goes to write_store, which replaces the file atomically.
    return dump_pretty(root, 2);
}

// Moves an unreadable store to a fresh name beside it, so the first write does not destroy what
// the user may still want back. True when the old file is out of the way.
bool keep_aside(const fs::path& store) {
    // An error means the file could not be moved. Success without a name logs nothing and still
    // counts as out of the way, so the caller may go on and write.
    auto kept = files::keep_aside(store);
    if (!kept) {
        log_line("folders", "could not keep the unreadable " + std::string(kStoreName) + " aside: " + kept.error());
        return false;
    }
    if (*kept) log_line("folders", "kept the unreadable " + std::string(kStoreName) + " as " + **kept);
    return true;
}

// Reads the whole file; nothing when it is missing, an error when it cannot be read.
std::expected<std::optional<std::string>, int> read_file(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor from leaking into child processes started meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is not an error: load then starts with empty maps and leaves the store
        // marked readable.
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(errno);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than treated as failure.
            if (errno == EINTR) continue;
            // errno is saved first because close could overwrite it.
            int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>{std::move(text)};
}

bool is_dir(const fs::path& path) {
    // A path with an embedded NUL cannot reach the system call whole, so it counts as not a
    // directory.
    if (path.native().find('\0') != std::string::npos) return false;
    std::error_code ec;
    // The error_code overload keeps a failing stat from throwing; any error answers false.
    return fs::is_directory(path, ec);
}

}  // namespace

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would wrap to a huge value in the unsigned cast, so a clock before the
    // epoch answers 0.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool folder_available(const fs::path& path) { return is_dir(path); }

std::optional<fs::path> store_path(const std::optional<fs::path>& config_dir) {
    // An empty config dir counts as none, so no store lands relative to the working directory.
    if (!config_dir || config_dir->empty()) return std::nullopt;
    return *config_dir / kStoreName;
}

// The maps are replaced in every case, with empty ones when the file cannot be read or parsed;
// only the unreadable flag tells the two apart.
std::vector<std::string> load(Folders& folders, const std::optional<fs::path>& store) {
    Stored st;
    bool unreadable = false;
    if (store) {
        auto text = read_file(*store);
        if (!text) {
            unreadable = true;
        } else if (*text) {
            if (auto parsed = parse_store(**text))
                st = std::move(*parsed);
            else
                unreadable = true;
        }
    }
    std::vector<std::string> ids;
    // Ids are taken before st.bindings is moved into the record.
    for (const auto& [id, b] : st.bindings) ids.push_back(id);
    {
        std::lock_guard lock(folders.bindings_mu);
        folders.bindings = std::move(st.bindings);
    }
    {
        std::lock_guard lock(folders.targets_mu);
        folders.targets = std::move(st.targets);
    }
    {
        std::lock_guard lock(folders.store_mu);
        // Set under store_mu because write_store reads and clears the flag while its caller holds
        // that lock.
        folders.store_unreadable = unreadable;
    }
    return ids;
}

namespace {

Stored copy_maps(Folders& folders) {
    Stored copy;
    // Bindings before targets: the lock order the header sets for holding both.
    std::lock_guard b(folders.bindings_mu);
    std::lock_guard t(folders.targets_mu);
    copy.bindings = folders.bindings;
    copy.targets = folders.targets;
    return copy;
}

// The caller holds `store_mu`.
Result<void> write_store(Folders& folders, const fs::path& store, const std::string& text) {
    std::error_code ec;
    // Its error is ignored: atomic_write is also asked to create the parents and reports its own
    // failure.
    fs::create_directories(store.parent_path(), ec);
    // The unreadable file is moved aside once, before the first write; if that fails the write is
    // refused and the flag stays set, so a later write tries again and the old file is never
    // overwritten.
    if (folders.store_unreadable) {
        if (!keep_aside(store)) return fail("could not keep the unreadable " + std::string(kStoreName) + " aside");
        folders.store_unreadable = false;
    }
    return files::atomic_write(store, text, files::WriteOptions{.create_parents = true});
}

}  // namespace

Result<void> persist(Folders& folders, const std::optional<fs::path>& store) {
    if (!store) return {};
    // Held from the copy to the rename: two saves can never land out of order.
    std::lock_guard store_lock(folders.store_mu);
    // The copy is taken inside store_mu, so a save that copies later also renames later and the
    // file ends with the newest maps.
    return write_store(folders, *store, serialise_store(copy_maps(folders)));
}

Result<void> change(Folders& folders, const Deps& deps, const std::function<Result<bool>()>& edit) {
    // One changer at a time from the copy to the write, so that putting the maps back can
    // never undo another change.
    std::lock_guard store_lock(folders.store_mu);
    // Taken before edit runs, as the state to put back when the write fails.
    Stored before = copy_maps(folders);
    auto changed = edit();
    if (!changed) return std::unexpected(changed.error());
    // No change, or no store path, answers success without writing; without a path the change
    // lives in memory only.
    if (!*changed || !deps.store) return {};
    auto written = write_store(folders, *deps.store, serialise_store(copy_maps(folders)));
    if (written) return {};
    {
        std::lock_guard b(folders.bindings_mu);
        std::lock_guard t(folders.targets_mu);
        // Putting back the copy from before edit; store_mu is still held, so no other call of
        // change or persist can have run between edit and this.
        folders.bindings = std::move(before.bindings);
        folders.targets = std::move(before.targets);
    }
    log_line("folders", "a folder change was not saved: " + written.error());
    return written;
}

// Targets are copied under targets_mu alone, then bindings are looked up under bindings_mu alone,
// so the two locks are never held together here. Example: target {main "a" unbound, extra ["b"]}
// gives labels ["b"] and no output folder.
std::vector<TargetSnapshot> snapshot(Folders& folders) {
    std::map<std::string, Target> targets;
    {
        std::lock_guard lock(folders.targets_mu);
        targets = folders.targets;
    }
    std::vector<TargetSnapshot> out;
    // Parallel to out: entry i is the main folder of out[i] when it has a binding, tested on disk
    // below.
    std::vector<std::optional<OutputFolder>> mains;
    out.reserve(targets.size());
    {
        std::lock_guard lock(folders.bindings_mu);
        for (const auto& [key, t] : targets) {
            TargetSnapshot snap;
            snap.target = key;
            snap.write_back = t.write_back;
            snap.read_only = t.read_only;
            auto add = [&](const std::string& id) {
                auto it = folders.bindings.find(id);
                if (it == folders.bindings.end()) return;
                snap.labels.push_back(it->second.label);
                snap.bound_folders.push_back({id, it->second.label, it->second.path});
            };
            add(t.binding_id);
            for (const auto& id : t.extra) add(id);
            auto main = folders.bindings.find(t.binding_id);
            mains.push_back(main == folders.bindings.end()
                                ? std::nullopt
                                : std::optional<OutputFolder>(OutputFolder{t.binding_id, main->second.path}));
            out.push_back(std::move(snap));
        }
    }
    // Disk tests after the lock is gone: a hanging mount must not hold up every other caller.
    for (std::size_t i = 0; i < out.size(); ++i)
        if (mains[i] && is_dir(mains[i]->path)) out[i].output_folder = std::move(mains[i]);
    return out;
}

}  // namespace quillomar::folders
