// The ipc module owns the page's commands: the table (commands.hpp), the module context and
// dispatcher (context.hpp) and, here, argument reading: IPC command arguments are read from
// the page's JSON object, by camelCase key, with the rejection texts the page sees ("invalid args `key` for command `cmd`: cause").
// A handler reads only the keys its table row declares, required ones as required and optional
// ones as optional; any other read is a programming error (std::logic_error), which the
// dispatcher answers as the command's failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "ipc/commands.hpp"

namespace quillomar::ipc {

// How a JSON value is named in a type mismatch: `string "x"`, `integer `5``, "null", ...
std::string describe_unexpected(const Json& value);
// "invalid type: {found}, expected {expected}" (or "invalid value: ..." for a negative u64).
std::string mismatch(const Json& value, std::string_view expected);

// Field readers for records read from a JSON value; their errors are the bare cause.
Result<std::string> as_text(const Json& value);
Result<bool> as_bool(const Json& value);
Result<std::uint64_t> as_u64(const Json& value);

class ArgReader {
public:
    // `command` is a name of the table (std::logic_error otherwise); `args` may be any JSON
    // value; `bytes_payload` marks a call whose body was raw bytes.
    ArgReader(std::string_view command, const Json& args, bool bytes_payload = false);

    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> opt_text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> opt_bool(std::string_view key) const;
    Result<std::uint64_t> u64(std::string_view key) const;

    // A required value read by a record or list reader that returns the bare cause.
    template <class T>
    Result<T> value(std::string_view key, const std::function<Result<T>(const Json&)>& read) const {
        auto found = lookup(key);
        if (!found) return std::unexpected(found.error());
        auto v = read(**found);
        if (!v) return std::unexpected(invalid(key, v.error()));
        return v;
    }

    // A list whose elements are read by `read` ("invalid type: ..., expected a sequence").
    template <class T>
    Result<std::vector<T>> list(std::string_view key, const std::function<Result<T>(const Json&)>& read) const {
        return value<std::vector<T>>(key, [&](const Json& j) -> Result<std::vector<T>> {
            if (!j.is_array()) return fail(mismatch(j, "a sequence"));
            std::vector<T> out;
            out.reserve(j.size());
            for (const auto& e : j) {
                auto v = read(e);
                if (!v) return std::unexpected(v.error());
                out.push_back(std::move(*v));
            }
            return out;
        });
    }

    std::string invalid(std::string_view key, std::string_view cause) const;

private:
    // The value under `key`, or the missing-key / bytes-payload rejection.
    Result<const Json*> lookup(std::string_view key) const;
    // Present and not null, or nothing; errors only for a bytes payload.
    Result<const Json*> lookup_optional(std::string_view key) const;
    // Throws unless the row declares `key`, optional exactly when `optional`.
    void check_declared(std::string_view key, bool optional) const;
    std::string bytes_payload(std::string_view key) const;

    const CommandInfo& row_;
    std::string_view command_;
    const Json& args_;
    bool bytes_;
};

}  // namespace quillomar::ipc

// Reads one argument into `var`, or returns its rejection from the enclosing handler.
#define IPC_ARG(var, expr)                                 \
    auto var##_r = (expr);                                 \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = std::move(*var##_r)
