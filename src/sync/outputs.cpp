// Reading the service's outputs answer.
#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "sync/sync.hpp"

namespace quillomar::sync {

namespace {

// Order matters: finish_item checks the fields in this order and builds OutputItem from them by
// position, and field 0, the key, names the item in messages.
constexpr std::array<std::string_view, 6> kItemFields = {"key", "target", "url", "type", "title", "group"};

// Builds the items straight from the parser's events: an answer of thousands of outputs never
// becomes a document tree. It reads what a tree would give: a key given twice counts with its
// last value, and an item's first problem in field order names it.
class OutputsReader : public nlohmann::json_sax<Json> {
public:
    Outputs out;
    std::string error;

    // Non-string scalars carry no text: where a string is wanted they count as the wrong type, and
    // elsewhere they are dropped.
    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(nullptr); }
    bool number_integer(number_integer_t) override { return scalar(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
    bool binary(binary_t&) override { return scalar(nullptr); }
    bool string(string_t& v) override { return scalar(&v); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (skip_ > 0) return true;
        if (in_ == In::root) {
            // Only the last key read decides where the next root value goes; a value under any
            // other key is skipped.
            root_key_ = k == "items" ? RootKey::items : k == "now" ? RootKey::now : RootKey::other;
        } else if (in_ == In::item) {
            // Reset first, so the value of an unknown key is dropped instead of landing in the
            // field named before it.
            field_ = -1;
            for (std::size_t f = 0; f < kItemFields.size(); ++f)
                if (k == kItemFields[f]) field_ = static_cast<int>(f);
        }
        return true;
    }
    // Returning false stops the parse, so sax_parse returns false and parse_outputs reports this
    // text.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = parse_error_text(e);
        return false;
    }

    // The answer once the parser has seen all of it.
    Result<Outputs> finish() && {
        // The checks run in this order, so an answer `{"now": 1}` fails on the missing "items"
        // before the wrong "now".
        if (!root_object_) return fail("the answer is not an object");
        if (items_ == Seen::missing) return fail(R"(missing "items")");
        if (items_ != Seen::right) return fail(R"("items" is not an array)");
        if (now_ == Seen::missing) return fail(R"(missing "now")");
        if (now_ != Seen::right) return fail(R"("now" is not a string)");
        return std::move(out);
    }

private:
    enum class In : char { top, root, items, item };
    enum class RootKey : char { items, now, other };
    enum class Seen : char { missing, right, wrong };

    // A value that is not a container (`text` for a string), where the parser is.
    bool scalar(string_t* text) {
        if (skip_ > 0) return true;
        switch (in_) {
            case In::top: break;  // a document that is no object
            case In::root: root_value(text); break;
            case In::items: not_an_object(); break;
            case In::item: field_value(text); break;
        }
        return true;
    }

    bool open(bool object) {
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        switch (in_) {
            case In::top:
                if (object) {
                    // Only the outermost object sets this; a top-level array or scalar leaves it
                    // false, and finish fails on that first.
                    root_object_ = true;
                    in_ = In::root;
                    return true;
                }
                break;
            case In::root:
                if (!object && root_key_ == RootKey::items) {
                    // A repeated "items" replaces what the first one listed.
                    items_ = Seen::right;
                    out.items.clear();
                    out.skipped.clear();
                    index_ = 0;
                    in_ = In::items;
                    return true;
                }
                // Any other container under the root is skipped whole; under "items" or "now" it
                // also marks that key as the wrong type.
                root_value(nullptr);
                break;
            case In::items:
                if (object) {
                    // Cleared for each item, so a field never carries a value over from the item
                    // before.
                    fields_ = {};
                    field_ = -1;
                    in_ = In::item;
                    return true;
                }
                not_an_object();
                break;
            // A nested container as a field value marks that field wrong, and the container is
            // then skipped.
            case In::item: field_value(nullptr); break;
        }
        skip_ = 1;
        return true;
    }

    bool close() {
        // Ends of skipped containers only unwind the depth; when it reaches 0, the reader is back
        // where the skipped value began.
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        switch (in_) {
            case In::top: break;
            case In::root: in_ = In::top; break;
            case In::items: in_ = In::root; break;
            case In::item:
                finish_item();
                in_ = In::items;
                break;
        }
        return true;
    }

    void root_value(string_t* text) {
        if (root_key_ == RootKey::items) {
            items_ = Seen::wrong;
        } else if (root_key_ == RootKey::now) {
            now_ = text ? Seen::right : Seen::wrong;
            if (text) out.now = std::move(*text);
        }
    }

    // index_ counts every element of the array, so the numbers match positions: in `[1, {...}]`
    // the object is item 1.
    void not_an_object() { out.skipped.push_back(fmt::format("item {} is not an object", index_++)); }

    void field_value(string_t* text) {
        if (field_ < 0) return;
        auto& f = fields_[static_cast<std::size_t>(field_)];
        // A repeated field keeps its last value: `"url": "a"` followed by `"url": 5` leaves url
        // wrong and empty.
        f.seen = text ? Seen::right : Seen::wrong;
        if (text)
            f.value = std::move(*text);
        else
            f.value.clear();
    }

    void finish_item() {
        const std::size_t i = index_++;
        // Only the first field that is missing or not a string is reported, and the item then
        // joins skipped, not items.
        for (std::size_t f = 0; f < kItemFields.size(); ++f) {
            if (fields_[f].seen == Seen::right) continue;
            const std::string problem = fields_[f].seen == Seen::missing
                                            ? fmt::format(R"("{}" is missing)", kItemFields[f])
                                            : fmt::format(R"("{}" is not a string)", kItemFields[f]);
            // The key, when it was read, names the item; it is no secret.
            const std::string& key = fields_[0].value;
            // When the key itself is the bad field, or is empty, only the index names the item.
            out.skipped.push_back(key.empty() || f == 0 ? fmt::format("item {}: {}", i, problem)
                                                        : fmt::format("item {} ({}): {}", i, key, problem));
            return;
        }
        out.items.push_back(OutputItem{std::move(fields_[0].value), std::move(fields_[1].value),
                                       std::move(fields_[2].value), std::move(fields_[3].value),
                                       std::move(fields_[4].value), std::move(fields_[5].value)});
    }

    struct Field {
        std::string value;
        Seen seen = Seen::missing;
    };

    In in_ = In::top;
    std::size_t skip_ = 0;  // depth inside a value nobody reads
    RootKey root_key_ = RootKey::other;
    int field_ = -1;  // the item field the next value is for, -1 for another key
    bool root_object_ = false;
    Seen items_ = Seen::missing, now_ = Seen::missing;
    std::size_t index_ = 0;
    std::array<Field, kItemFields.size()> fields_;
};

}  // namespace

Result<Outputs> parse_outputs(std::string_view body) {
    OutputsReader reader;
    // strict also rejects anything after the one JSON document.
    if (!Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json, /*strict=*/true))
        return fail(reader.error.empty() ? std::string("not valid JSON") : reader.error);
    // Reached only after a whole, valid parse, so the state flags describe the full answer.
    return std::move(reader).finish();
}

}  // namespace quillomar::sync
