#pragma once

// The one rule for what a log line or a printed setting must not show in clear: settings,
// JSON members and payload branches named like secrets. Both daemons print their settings
// and log MQTT payloads through it; nothing it masks is changed where it is kept.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace Secrets {

// Stands in for a secret value.
extern const char* const Mask;

// True when a settings key or member path names a secret: one of its '/'-separated parts is,
// or ends in, "password", "pass", "pwd", "secret", "token" or "key" (or their plurals),
// compared without regard to case. A part above the last one counts too: every value below
// a branch such as "keys" or "sam/unlockKey" is key material.
bool isSecretPath(const std::string& path);

// The value as it may be shown (a printed configuration): every member named like a secret
// replaced by Mask, at any depth, whole branches included. Null and empty texts stay as
// they are: they show only that nothing is set.
nlohmann::json masked(const nlohmann::json& value);

// The value for a log line: masked, and failure texts, which may be exception texts quoting
// a request (the JSON parser's "last read: ..."), replaced by "<hidden>": the text of every
// member named "exception" (where a failed getter or setter is recorded), and every text
// within the "error" of an answer that reports a failure (an RPC reply with "completed"
// false, or an error-topic answer with "command").
nlohmann::json forLog(const nlohmann::json& value);

// A payload for a log line: compact JSON as forLog makes it. A payload that is not JSON (a
// cut-off object, say), or is nested deeper than 64 levels, is not shown, only its length:
// nothing in it can be told apart from a secret.
std::string maskedPayload(const std::string& payload);

} // namespace Secrets
