#pragma once

// The request/reply envelope by which an adapter commands a SAM lent by another daemon: one
// JSON request {"command", "slot", "channel", "args"} on "<prefix>/sam/command/request/<id>",
// one reply {"completed", "data" | "error"} on ".../response/<id>". Shared by the adapters
// of every SAM kind; each maps the status to its own SAM's status type.

#include "Client.h"

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace RFID {
namespace RemoteSamRpc {

/// How long a caller waits for the owner's reply.
constexpr unsigned long TimeoutMs = 2000;
/// No reply, or a reply that does not prove anything: ISO 7816 "no precise diagnosis".
constexpr int NoDiagnosis = 0x6F00;

/// The SAM's ATR from an element of the lender's status "sams": empty without "atr"; an "atr"
/// that is not hex text throws the hex decoder's error.
std::vector<uint8_t> elementAtr(const nlohmann::json& element);
/// The element's "unlocked"; false when absent or of another JSON type.
bool elementUnlocked(const nlohmann::json& element);
/// Whether the client runs and is connected to the broker.
bool connected(const std::shared_ptr<MQTT::Client>& client);

/// The request object; `args` null for an operation without arguments.
nlohmann::json makeRequest(const std::string& command, int slot, int channel, nlohmann::json args);

/// Reads a reply: 0 with `data` set to the reply's "data" (null when absent) on "completed"
/// true; the owner's error code on "completed" false; NoDiagnosis for anything malformed,
/// and for an error code 0, which would read as success. Never throws; `data` is written only
/// on success.
int readReply(const std::string& reply, nlohmann::json& data);

/// Sends the request to the owner at `prefix` and waits for its reply (at most TimeoutMs):
/// the status of readReply, or NoDiagnosis without a reply. The client being gone or stopped
/// counts as no reply. Never throws; `data` is written only on success. Must not be called on
/// the client's own delivery thread.
int execute(const std::shared_ptr<MQTT::Client>& client, const std::string& prefix, const nlohmann::json& request,
            nlohmann::json& data);

} // namespace RemoteSamRpc
} // namespace RFID
