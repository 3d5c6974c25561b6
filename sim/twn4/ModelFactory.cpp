/*
 * Turns a JSON image into a card or SAM model. Both functions parse the text, read its "kind" and
 * either build the simple model from the hex fields here or pass the whole text on to the matching
 * model's fromJson. Exceptions thrown on the way end in the error text and a null result.
 */
#include "sim/twn4/ModelFactory.h"

#include "String.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/desfire/DESFireEV2Card.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/twn4/SimpleCard.h"
#include "sim/twn4/SimpleSam.h"
#include "sim/ultralight/UltralightCard.h"
#include "sim/zqsam/ZQSam.h"

#include <nlohmann/json.hpp>

namespace Sim {

namespace {

NFC::Bytes hexField(const nlohmann::json& j, const char* key, bool required)
{
    if (!j.contains(key)) {
        if (required)
            throw std::invalid_argument(std::string("missing \"") + key + "\"");
        // An optional field that is absent gives empty bytes; a value that is not a string makes
        // get() throw, which card() or sam() turns into the error text.
        return {};
    }
    return String::fromHex(j.at(key).get<std::string>());
}

unsigned hexNumber(const nlohmann::json& j, const char* key, unsigned fallback)
{
    if (!j.contains(key))
        return fallback;
    // An unquoted number is taken at its plain value, while text is read as hex: "20" gives 32,
    // but a bare 20 stays twenty.
    if (j.at(key).is_number_unsigned())
        return j.at(key).get<unsigned>();
    return static_cast<unsigned>(String::toInteger(j.at(key).get<std::string>(), 16));
}

} // namespace

std::shared_ptr<CardModel> ModelFactory::card(const std::string& json, std::string& error)
{
    try {
        const auto j = nlohmann::json::parse(json);
        // Without a "kind" the text stays empty, matches no branch and is reported as an unknown
        // kind.
        const std::string kind = j.value("kind", "");
        if (kind == "simple")
            return std::make_shared<SimpleCard>(hexField(j, "uid", true),
                                                static_cast<uint16_t>(hexNumber(j, "atqa", 0x0344)),
                                                static_cast<uint8_t>(hexNumber(j, "sak", 0x20)), hexField(j, "ats", false),
                                                static_cast<uint8_t>(hexNumber(j, "twn4Type", 0x80)));
        if (kind == "desfire")
            return DESFireCard::fromJson(json);
        if (kind == "desfire-ev2")
            return DESFireEV2Card::fromJson(json);
        if (kind == "ultralight-c" || kind == "ultralight-ev1")
            return UltralightCard::fromJson(json);
        error = "unknown card kind \"" + kind + "\"";
    } catch (const std::exception& e) {
        error = e.what();
    }
    return nullptr;
}

std::shared_ptr<SamModel> ModelFactory::sam(const std::string& json, std::string& error)
{
    try {
        const auto j = nlohmann::json::parse(json);
        const std::string kind = j.value("kind", "");
        if (kind == "simple")
            return std::make_shared<SimpleSam>(hexField(j, "atr", true));
        if (kind == "zqsam")
            return ZQSam::fromJson(json);
        if (kind == "mifaresam")
            return MifareSamModel::fromJson(json);
        error = "unknown SAM kind \"" + kind + "\"";
    } catch (const std::exception& e) {
        error = e.what();
    }
    return nullptr;
}

} // namespace Sim
