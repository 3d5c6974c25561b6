#pragma once

#include "sim/nfc/ScriptedDriver.h"

#include <memory>

// Seams for tests of the NFC library and of everything built on it.
namespace NfcTesting {

using Op = Sim::ScriptedDriver::Op;

// A scripted driver whose unexpected calls and mismatching requests fail the running test
// (with the call described), instead of throwing.
std::shared_ptr<Sim::ScriptedDriver> scriptedDriver();

// Fails the running test when ordered steps of the script were never used.
void expectScriptDone(const Sim::ScriptedDriver& driver);

} // namespace NfcTesting
