#pragma once

#include "sim/twn4/CardModel.h"
#include "sim/twn4/SamModel.h"

#include <memory>
#include <string>

namespace Sim {

/// Chip and SAM models made from their JSON images, for scenarios and the control socket.
/// The image's "kind" picks the model; a new model kind adds its line in ModelFactory.cpp.
///
///   cards: {"kind":"simple","uid":"04112233","atqa":"0344","sak":"20","ats":"0675778102",
///           "twn4Type":"80"}  (hex texts; ats, twn4Type optional)
///          {"kind":"desfire" | "desfire-ev2", ...}, {"kind":"ultralight-c" | "ultralight-ev1", ...}
///   SAMs:  {"kind":"simple","atr":"3B7218..."}, {"kind":"mifaresam", ...} (sim/mifaresam/MifareSamModel.h)
class ModelFactory {
public:
    /// Null with the reason in error on an unknown kind or a malformed image.
    static std::shared_ptr<CardModel> card(const std::string& json, std::string& error);
    static std::shared_ptr<SamModel> sam(const std::string& json, std::string& error);
};

} // namespace Sim
