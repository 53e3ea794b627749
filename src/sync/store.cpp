// folder-sync.json: reading, writing and the page's look-up of saved copies.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/log.hpp"
#include "sync/sync.hpp"

namespace quillomar::sync {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStoreName = "folder-sync.json";
// Far above any real store (20001 copies of long signed addresses): a guard, not a limit.
constexpr std::uint64_t kMaxStoreBytes = std::uint64_t{1} << 30;

// Builds a `Stored` straight from the parser's events, so that keys given twice can be told
// apart where that matters (inside an object: an error; inside a map: the last one wins) and
// no document tree is built for a large store.
class StoreReader : public nlohmann::json_sax<Json> {
public:
    // Filled only as each target object or copy array closes; parse_store hands it out only when
    // the whole parse succeeded, so a half-read store is never used.
    Stored result;

    bool null() override { return scalar(Kind::null); }
    bool boolean(bool v) override {
        flag_ = v;
        return scalar(Kind::boolean);
    }
    // Numbers pass only where scalar ignores the key, for example an unknown key at the top or
    // inside a target; anywhere else they end the parse.
    bool number_integer(number_integer_t) override { return scalar(Kind::other); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::other); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
    // Plain JSON text never produces binary values; returning false ends the parse.
    bool binary(binary_t&) override { return false; }
    // The string is parked in text_ and consumed by scalar, which moves it into the key list,
    // `since` or a copy part.
    bool string(string_t& v) override {
        text_ = std::move(v);
        return scalar(Kind::string);
    }
    bool start_object(std::size_t) override { return open(Kind::object); }
    bool start_array(std::size_t) override { return open(Kind::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Keys are checked for repeats only in the top object and in each target object. Keys of the
    // targets and copies maps are not checked, so a repeated target key or address simply replaces
    // the earlier entry at close. Keys inside a skipped value are not recorded at all.
    bool key(string_t& k) override {
        if (skip_ > 0) return true;
        switch (stack_.back()) {
            case Ctx::top:
            case Ctx::target: {
                auto& seen = stack_.back() == Ctx::top ? top_keys_ : target_keys_;
                for (const auto& s : seen)
                    if (s == k) return false;  // an object's key given twice
                seen.push_back(k);
                break;
            }
            default: break;
        }
        key_ = std::move(k);
        return true;
    }
    // Any syntax error makes sax_parse return false, which parse_store turns into nothing.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Kind { null, boolean, string, other, object, array };
    // Where the parser is: the root object, the targets map, one target object, its keys array,
    // the copies map, or one copy array.
    enum class Ctx { top, targets, target, keys, copies, copy };

    // A value that is not a container, in the current place.
    bool scalar(Kind kind) {
        if (skip_ > 0) return true;
        if (stack_.empty()) return false;  // the document must be an object
        switch (stack_.back()) {
            // Unknown scalar keys at the top are ignored; for example "version":1 beside targets
            // and copies is accepted and dropped.
            case Ctx::top: return key_ != "targets" && key_ != "copies";  // those two must be objects
            case Ctx::targets:
            case Ctx::copies: return false;
            case Ctx::target:
                // Inside a target, primed must be a boolean and since a string or null, and keys
                // must not be a scalar. Any other key's scalar is accepted and ignored.
                if (key_ == "primed") {
                    if (kind != Kind::boolean) return false;
                    state_.primed = flag_;
                    has_primed_ = true;
                } else if (key_ == "since") {
                    if (kind == Kind::string)
                        state_.since = std::move(text_);
                    else if (kind == Kind::null)
                        state_.since.reset();
                    else
                        return false;
                } else if (key_ == "keys") {
                    return false;
                }
                return true;
            case Ctx::keys:
                if (kind != Kind::string) return false;
                state_.keys.push_back(std::move(text_));
                return true;
            case Ctx::copy:
                // A copy takes exactly two strings, the binding id and then the path; a third is
                // refused here, and fewer than two are refused when the array closes.
                if (kind != Kind::string || parts_.size() == 2) return false;
                parts_.push_back(std::move(text_));
                return true;
        }
        return false;
    }

    // Opening a container while skipping only deepens the skip, so a whole ignored subtree is
    // walked without any checks.
    bool open(Kind kind) {
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        if (stack_.empty()) {
            if (kind != Kind::object) return false;
            stack_.push_back(Ctx::top);
            return true;
        }
        switch (stack_.back()) {
            case Ctx::top:
                if (key_ == "targets" || key_ == "copies") {
                    if (kind != Kind::object) return false;
                    stack_.push_back(key_ == "targets" ? Ctx::targets : Ctx::copies);
                } else {
                    // An unknown container at the top is skipped; skip_ counts its depth so that
                    // the matching close ends the skip.
                    skip_ = 1;
                }
                return true;
            case Ctx::targets:
                if (kind != Kind::object) return false;
                // Each target starts from a fresh state and key set, so the repeat check and the
                // primed/keys presence check apply to one target at a time.
                target_key_ = std::move(key_);
                state_ = TargetState{};
                has_primed_ = has_keys_ = false;
                target_keys_.clear();
                stack_.push_back(Ctx::target);
                return true;
            case Ctx::target:
                if (key_ == "keys") {
                    if (kind != Kind::array) return false;
                    has_keys_ = true;
                    stack_.push_back(Ctx::keys);
                } else if (key_ == "primed" || key_ == "since") {
                    return false;
                } else {
                    skip_ = 1;
                }
                return true;
            case Ctx::copies:
                if (kind != Kind::array) return false;
                copy_url_ = std::move(key_);
                parts_.clear();
                stack_.push_back(Ctx::copy);
                return true;
            // keys and copy arrays hold only strings, so any nested container fails.
            case Ctx::keys:
            case Ctx::copy: return false;
        }
        return false;
    }

    bool close() {
        // Closes inside a skipped value only unwind skip_ and leave stack_ untouched. For example,
        // in "x":{"y":[]} the open of x sets skip_ to 1, [ raises it to 2, and the two closes
        // bring it back to 0.
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        const Ctx done = stack_.back();
        stack_.pop_back();
        switch (done) {
            // The root is valid only if both targets and copies appeared. Since scalar refuses
            // either one as a scalar, having seen the key means its object was read.
            case Ctx::top: return seen("targets") && seen("copies");
            case Ctx::target:
                // since may be absent and stays empty, but primed and keys are required.
                if (!has_primed_ || !has_keys_) return false;
                result.targets.insert_or_assign(std::move(target_key_), std::move(state_));
                return true;
            case Ctx::copy:
                if (parts_.size() != 2) return false;
                result.copies.insert_or_assign(std::move(copy_url_),
                                               SavedCopy{std::move(parts_[0]), std::move(parts_[1])});
                return true;
            default: return true;
        }
    }

    bool seen(std::string_view k) const {
        for (const auto& s : top_keys_)
            if (s == k) return true;
        return false;
    }

    std::vector<Ctx> stack_;
    int skip_ = 0;  // depth inside a value that is ignored
    std::string key_, text_, target_key_, copy_url_;
    bool flag_ = false, has_primed_ = false, has_keys_ = false;
    std::vector<std::string> top_keys_, target_keys_, parts_;
    TargetState state_;
};

// A JSON string literal; plain ASCII (the usual case for keys and addresses) is copied as it is.
void append_quoted(std::string& out, std::string_view s) {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') {
            out += json_quote(s);
            return;
        }
    }
    out += '"';
    out += s;
    out += '"';
}

}  // namespace

// order_ keeps every occurrence, repeats included, and count_ counts them, so contains stays true
// until the last copy of a key is dropped.
void KeyList::push_back(std::string key) {
    ++count_[key];
    order_.push_back(std::move(key));
}

bool KeyList::contains(std::string_view key) const { return count_.find(std::string(key)) != count_.end(); }

// Drops the oldest keys that keep does not hold, until the excess is used up. Kept keys do not use
// up the excess, so more than n can remain. For example, with keys k1..k5, n = 3 and keep = {k1},
// the excess is 2, k2 and k3 are dropped and k1, k4, k5 remain.
void KeyList::keep_newest(std::size_t n, const std::unordered_set<std::string_view>& keep) {
    if (order_.size() <= n) return;
    std::size_t excess = order_.size() - n;
    std::deque<std::string> kept;
    for (auto& key : order_) {
        if (excess > 0 && !keep.contains(key)) {
            --excess;
            auto it = count_.find(key);
            if (it != count_.end() && --it->second == 0) count_.erase(it);
            continue;
        }
        kept.push_back(std::move(key));
    }
    order_ = std::move(kept);
}

OrderedJson SavedCopy::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["bindingId"] = binding_id;
    j["relPath"] = rel_path;
    return j;
}

// An empty config path is treated like none, so nothing is read or written.
std::optional<fs::path> store_path(const std::optional<fs::path>& config_dir) {
    if (!config_dir || config_dir->empty()) return std::nullopt;
    return *config_dir / kStoreName;
}

std::optional<Stored> parse_store(std::string_view text) {
    StoreReader reader;
    try {
        // With strict set to true, text after the root value also fails. A false from any
        // StoreReader handler stops the parse and gives nothing.
        if (!Json::sax_parse(text, &reader, Json::input_format_t::json, true)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(reader.result);
}

// Writes exactly the shape parse_store accepts, so a written store reads back the same.
// held_passes and refused are not written. Targets and copies follow the maps' iteration order,
// and keys stay oldest first so that push_back on reading rebuilds the same order.
std::string serialise_store(const Stored& stored) {
    std::string out = R"({"targets":{)";
    bool first = true;
    for (const auto& [key, st] : stored.targets) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, key);
        out += st.primed ? R"(:{"primed":true,"since":)" : R"(:{"primed":false,"since":)";
        if (st.since)
            append_quoted(out, *st.since);
        else
            out += "null";
        out += R"(,"keys":[)";
        bool first_key = true;
        for (const auto& k : st.keys.items()) {
            if (!first_key) out += ',';
            first_key = false;
            append_quoted(out, k);
        }
        out += "]}";
    }
    out += R"(},"copies":{)";
    first = true;
    for (const auto& [url, copy] : stored.copies) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, url);
        out += ":[";
        append_quoted(out, copy.binding_id);
        out += ',';
        append_quoted(out, copy.rel_path);
        out += ']';
    }
    out += "}}";
    return out;
}

void load(Sync& sync, const std::optional<fs::path>& store) {
    Stored stored;
    bool unreadable = false;
    if (store) {
        struct stat st {};
        // A missing file (ENOENT) simply means an empty store. If the file exists or lstat fails
        // for another reason, a read is tried, and any read or parse failure marks the file
        // unreadable while the store stays empty.
        if (::lstat(store->c_str(), &st) == 0 || errno != ENOENT) {
            auto text = files::read_file(*store, kMaxStoreBytes);
            if (auto parsed = text ? parse_store(*text) : std::nullopt)
                stored = std::move(*parsed);
            else
                unreadable = true;
        }
    }
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(sync.store_mu);
        sync.store = std::move(stored);
        // Bumping the revision under store_mu lets persist see that the store changed.
        revision = ++sync.revision;
    }
    {
        std::lock_guard lock(sync.persist_mu);
        sync.store_unreadable = unreadable;
        // What was read is what the file holds; an unreadable file is replaced at the first pass.
        sync.persisted_revision = unreadable ? std::nullopt : std::optional(revision);
    }
    // links_dirty is set so that the links are reported again; the old value is not needed.
    sync.links_dirty.exchange(true);
}

void persist(Sync& sync, const std::optional<fs::path>& store) {
    if (!store) return;
    // Held from the copy to the rename: two writes never land out of order.
    std::lock_guard persist_lock(sync.persist_mu);
    Stored copy;
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(sync.store_mu);
        revision = sync.revision;
        // When the file already holds this revision, there is nothing to write. persisted_revision
        // starts empty, which never matches, so the first call always writes.
        if (sync.persisted_revision == revision) return;
        copy = sync.store;
    }
    const std::string text = serialise_store(copy);
    // The unreadable file is moved aside before it is overwritten. If that fails, nothing is
    // written and store_unreadable stays set, so the next call tries again.
    if (sync.store_unreadable) {
        auto kept = files::keep_aside(*store);
        if (!kept) {
            log_line("sync", std::string("could not keep the unreadable ") + kStoreName + " aside: " + kept.error());
            return;
        }
        // A name is logged only when keep_aside reports one.
        if (*kept) log_line("sync", std::string("kept the unreadable ") + kStoreName + " as " + **kept);
        sync.store_unreadable = false;
    }
    // persisted_revision is set only after a successful write, so a failed write is retried.
    // Changes made after the copy carry a higher revision and are written by a later call.
    if (files::atomic_write(*store, text, files::WriteOptions{.create_parents = true, .new_file_mode = 0600}))
        sync.persisted_revision = revision;
}

std::optional<SavedCopy> saved_copy(Sync& sync, std::string_view url) {
    std::lock_guard lock(sync.store_mu);
    // The address must match the stored key exactly; the copy is returned by value under the lock.
    auto it = sync.store.copies.find(std::string(url));
    if (it == sync.store.copies.end()) return std::nullopt;
    return it->second;
}

OrderedJson saved_copy_json(Sync& sync, std::string_view url) {
    auto copy = saved_copy(sync, url);
    return copy ? copy->to_json() : OrderedJson(nullptr);
}

}  // namespace quillomar::sync
