/*
 * Hides secret values in JSON before it is shown. masked, forLog and maskedPayload all rely on
 * maskIn, which overwrites in place: the first two give it a copy, the third the value it has just
 * parsed. maskIn asks isSecretPath about each member name, which splits the name at '/' and passes
 * the parts to isSecretName.
 */
#include "Secrets.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "KeyPath.h"
#include "String.h"

namespace Secrets {

const char* const Mask = "********";

namespace {

using nlohmann::json;

bool isSecretName(std::string part)
{
    static const char* const words[] = {"password", "pass", "pwd", "secret", "token", "key"};
    String::toLower(part);
    // Only one trailing "s" is dropped: "apikeys" gives "apikey", which ends in "key". "pass"
    // loses its "s" too, but still matches as it stands.
    const std::string singular = part.ends_with('s') ? part.substr(0, part.size() - 1) : std::string();
    for (const char* w : words)
        if (part.ends_with(w) || (!singular.empty() && singular.ends_with(w)))
            return true;
    return false;
}

bool shownAsIs(const json& value)
{
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// An answer that reports a failure: {"completed": false, "error": ...} or
// {"command": ..., "error": ...}.
bool isFailureAnswer(const json& value)
{
    if (!value.contains("error"))
        return false;
    const auto completed = value.find("completed");
    return value.contains("command") || (completed != value.end() && *completed == false);
}

// Masks in place, without recursion (a value may come from outside, nested at any depth).
// forLog also hides failure texts.
void maskIn(json& root, bool forLog)
{
    // A node, and whether its texts are failure texts.
    std::vector<std::pair<json*, bool>> stack{{&root, false}};
    // The stacked pointers stay valid because the walk only replaces values and never inserts or
    // erases members, and a branch that is masked is not pushed, so no pointer leads into it.
    while (!stack.empty()) {
        auto [value, failureText] = stack.back();
        stack.pop_back();
        if (failureText && value->is_string()) {
            *value = "<hidden>";
        } else if (value->is_object()) {
            const bool failure = forLog && isFailureAnswer(*value);
            for (auto it = value->begin(); it != value->end(); ++it) {
                if (isSecretPath(it.key())) {
                    if (!shownAsIs(it.value()))
                        it.value() = Mask;
                } else if (forLog && it.key() == "exception" && it.value().is_string()) {
                    it.value() = "<hidden>";
                } else {
                    // The flag passes down to everything below "error": in {"command": "x",
                    // "error": {"a": ["t"]}} the text "t" becomes "<hidden>", while "x" stays.
                    stack.emplace_back(&it.value(), failureText || (failure && it.key() == "error"));
                }
            }
        } else if (value->is_array()) {
            for (auto& element : *value)
                stack.emplace_back(&element, failureText);
        }
    }
}

} // namespace

bool isSecretPath(const std::string& path)
{
    for (const std::string& part : String::tokenizeV(path, "/"))
        if (isSecretName(part))
            return true;
    return false;
}

json masked(const json& value)
{
    json copy = value;
    maskIn(copy, false);
    return copy;
}

json forLog(const json& value)
{
    json copy = value;
    maskIn(copy, true);
    return copy;
}

std::string maskedPayload(const std::string& payload)
{
    if (payload.empty())
        return payload;
    // With exceptions turned off, a syntax error yields a discarded value, which ends at the
    // length-only text below.
    json value = json::parse(payload, nullptr, false);
    if (!value.is_discarded()) {
        try {
            // Written out level by level: only within the value model's bound.
            KeyPath::checkDepth(value);
            maskIn(value, true);
            return value.dump(-1, ' ', false, json::error_handler_t::replace);
        } catch (const std::out_of_range&) {
        }
    }
    return "<" + std::to_string(payload.size()) + " bytes, not shown>";
}

} // namespace Secrets
