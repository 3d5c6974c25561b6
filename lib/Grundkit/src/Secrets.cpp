#include "Secrets.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "KeyPath.h"
#include "String.h"

namespace Secrets {

const char* const Mask = "********";

namespace {

using nlohmann::json;

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isSecretName(std::string part)
{
    static const char* const words[] = {"password", "pass", "pwd", "secret", "token", "key"};
    std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string singular = endsWith(part, "s") ? part.substr(0, part.size() - 1) : std::string();
    for (const char* w : words)
        if (endsWith(part, w) || (!singular.empty() && endsWith(singular, w)))
            return true;
    return false;
}

bool shownAsIs(const json& value)
{
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// Every text within the value becomes "<hidden>".
void hideTexts(json& value)
{
    if (value.is_string()) {
        value = "<hidden>";
    } else if (value.is_structured()) {
        for (auto& element : value)
            hideTexts(element);
    }
}

// An answer that reports a failure: {"completed": false, "error": ...} or
// {"command": ..., "error": ...}.
bool isFailureAnswer(const json& value)
{
    if (!value.is_object() || !value.contains("error"))
        return false;
    const auto completed = value.find("completed");
    return value.contains("command") || (completed != value.end() && *completed == false);
}

// Recursion is bounded: values reach here within the value model's nesting bound.
void maskIn(json& value)
{
    if (isFailureAnswer(value))
        hideTexts(value["error"]);
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSecretPath(it.key())) {
                if (!shownAsIs(it.value()))
                    it.value() = Mask;
            } else if (it.key() == "exception" && it.value().is_string()) {
                it.value() = "<hidden>";
            } else {
                maskIn(it.value());
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value)
            maskIn(element);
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
    KeyPath::checkDepth(value);
    json copy = value;
    maskIn(copy);
    return copy;
}

std::string maskedPayload(const std::string& payload)
{
    if (payload.empty())
        return payload;
    json value = json::parse(payload, nullptr, false);
    try {
        if (!value.is_discarded())
            return masked(value).dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::out_of_range&) {
        // Nested too deep to walk: shown like any other text that is not plain JSON.
    }
    return "<" + std::to_string(payload.size()) + " bytes, not shown>";
}

} // namespace Secrets
