/*
 * Turns the page's JSON arguments into typed values or rejection texts. ArgReader checks each read
 * against the command's table row, then looks the key up. It hands the value to a field reader
 * (as_text, as_bool, as_u64) and wraps that reader's bare cause with the key and command name.
 * describe_unexpected and mismatch build those causes. Misuse of the table throws
 * std::logic_error, while bad input from the page only fails the Result.
 */
#include "ipc/args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace quillomar::ipc {

namespace {

// Whole finite numbers below 1e16 in magnitude get one decimal, so 3.0 is shown as "3.0" and still
// reads as floating point; any other double uses fmt's default form.
std::string float_text(double d) {
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
    return fmt::format("{}", d);
}

// An ArgReader is only built for a name in the command table, so a missing row is a programming
// error, not a rejection.
const CommandInfo& row_of(std::string_view command) {
    const CommandInfo* row = find_command(command);
    if (!row) throw std::logic_error(fmt::format("{} is not in the command table", command));
    return *row;
}

}  // namespace

std::string describe_unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case Json::value_t::string: return "string " + quote_excerpt(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "unexpected value";
    }
}

// For example, -1 read as u64 gives "invalid value: integer `-1`, expected u64", while "5" gives
// "invalid type: string ...". Unsigned integers are excluded because they also count as integers.
std::string mismatch(const Json& value, std::string_view expected) {
    // A whole number of the wrong sign or size is a wrong value, not a wrong type.
    if (value.is_number_integer() && !value.is_number_unsigned() && expected == "u64")
        return fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expected);
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

Result<std::string> as_text(const Json& v) {
    if (!v.is_string()) return fail(mismatch(v, "a string"));
    return v.get<std::string>();
}

Result<bool> as_bool(const Json& v) {
    if (!v.is_boolean()) return fail(mismatch(v, "a boolean"));
    return v.get<bool>();
}

// A non-negative value held as signed is accepted too; negatives, floats such as 2.0 and other
// types fail.
Result<std::uint64_t> as_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return fail(mismatch(v, "u64"));
}

// command_ views the table's row_.name, which is why row_ is declared and bound first; args_ is a
// reference, so args must outlive the reader.
ArgReader::ArgReader(std::string_view command, const Json& args, bool bytes_payload)
    : row_(row_of(command)), command_(row_.name), args_(args), bytes_(bytes_payload) {}

// Example: reading list_dir's opt("dir") with text() throws "command list_dir reads its optional
// key dir as required".
void ArgReader::check_declared(std::string_view key, bool optional) const {
    const ArgKey* declared = row_.args.find(key);
    if (!declared) throw std::logic_error(fmt::format("command {} reads the undeclared key {}", command_, key));
    if (declared->optional != optional)
        throw std::logic_error(fmt::format("command {} reads its {} key {} as {}", command_,
                                           optional ? "required" : "optional", key,
                                           optional ? "optional" : "required"));
}

std::string ArgReader::bytes_payload(std::string_view key) const {
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    command_, key));
}

std::string ArgReader::invalid(std::string_view key, std::string_view cause) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

// The declaration is checked before the bytes flag, so a misdeclared read throws even for a bytes
// body. A present null is returned here and then fails in the field reader as "invalid type:
// null".
Result<const Json*> ArgReader::lookup(std::string_view key) const {
    check_declared(key, false);
    if (bytes_) return fail(bytes_payload(key));
    if (args_.is_object()) {
        auto it = args_.find(key);
        if (it != args_.end()) return &*it;
    }
    return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
}

// Missing and null both come back as a null pointer, which opt_text and opt_bool turn into an
// empty optional.
Result<const Json*> ArgReader::lookup_optional(std::string_view key) const {
    check_declared(key, true);
    if (bytes_) return fail(bytes_payload(key));
    if (args_.is_object()) {
        auto it = args_.find(key);
        if (it != args_.end() && !it->is_null()) return &*it;
    }
    return nullptr;
}

// value() wraps the field reader's bare cause as "invalid args `key` for command `cmd`: cause".
Result<std::string> ArgReader::text(std::string_view key) const { return value<std::string>(key, as_text); }

Result<bool> ArgReader::boolean(std::string_view key) const { return value<bool>(key, as_bool); }

Result<std::uint64_t> ArgReader::u64(std::string_view key) const { return value<std::uint64_t>(key, as_u64); }

// The lookup error is already a full rejection and passes through unchanged; only as_text's bare
// cause is wrapped by invalid().
Result<std::optional<std::string>> ArgReader::opt_text(std::string_view key) const {
    auto found = lookup_optional(key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::string>();
    auto v = as_text(**found);
    if (!v) return fail(invalid(key, v.error()));
    return std::optional<std::string>(std::move(*v));
}

Result<std::optional<bool>> ArgReader::opt_bool(std::string_view key) const {
    auto found = lookup_optional(key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<bool>();
    auto v = as_bool(**found);
    if (!v) return fail(invalid(key, v.error()));
    return std::optional<bool>(*v);
}

}  // namespace quillomar::ipc
