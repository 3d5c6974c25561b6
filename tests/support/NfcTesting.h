#pragma once

#include "sim/nfc/ScriptedDriver.h"

#include <initializer_list>
#include <memory>
#include <string>

// Seams for tests of the NFC library and of everything built on it.
namespace NfcTesting {

using Op = Sim::ScriptedDriver::Op;

// A scripted driver whose unexpected calls and mismatching requests fail the running test
// (with the call described), instead of throwing.
std::shared_ptr<Sim::ScriptedDriver> scriptedDriver();

// Fails the running test when ordered steps of the script were never used.
void expectScriptDone(const Sim::ScriptedDriver& driver);

// Byte helpers for writing expected frames: hex text (either case, no separators), n bytes
// counting up from `first`, and parts one after the other.
NFC::Bytes hex(const std::string& text);
NFC::Bytes filled(size_t n, uint8_t first = 0);
NFC::Bytes cat(std::initializer_list<NFC::Bytes> parts);

} // namespace NfcTesting
