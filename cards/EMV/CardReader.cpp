#include "cards/EMV/CardReader.h"

#include "Clock.h"
#include "nfc/NFCTag.h"

#include <nlohmann/json.hpp>

namespace EMV {

namespace {

std::string at(const std::vector<std::string>& tokens, size_t position)
{
    return position < tokens.size() ? tokens[position] : std::string();
}

std::shared_ptr<NFC::ISO14443> channelOf(const std::shared_ptr<NFC::Tag>& tag)
{
    return tag ? tag->iso14443() : nullptr;
}

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : RFID::CardReader("EMV", tag, std::move(sam)),
      m_emv(channelOf(tag), tag ? tag->uid() : NFC::Bytes{}, tag ? tag->ats() : NFC::Bytes{})
{
}

CardReader::~CardReader() = default;

std::shared_ptr<RFID::CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
{
    return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

RFID::Error::Code CardReader::mapEMVerror(NFC::EMV::Error code)
{
    const int c = static_cast<int>(code);
    if (c == 209) return RFID::Error::DeviceIOError;
    if (c == 999) return RFID::Error::UnknownError;
    return static_cast<RFID::Error::Code>(c < 200 ? c + 400 : c + 270);
}

void CardReader::terminalError(const char* operation, int code)
{
    const auto terminal = static_cast<NFC::EMV::Error>(code);
    setEMVerror(operation, NFC::EMV::errorstr(terminal), mapEMVerror(terminal));
}

std::shared_ptr<RFID::Card> CardReader::create(bool) { return read(0, 0); }

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    auto card = RFID::Card::make(m_tag, "EMV");
    log(Log::Info, "Reading EMV Card");
    const double start = Clock::millis();

    std::vector<std::string> tokens;
    const int result = m_emv.read(tokens);
    if (result != NFC::EMV::None) {
        log(Log::Error, "Error received while Reading EMV Token: %d", result);
        terminalError("readEMVtoken", result);
    }
    const std::string pan = at(tokens, 2);
    VariantMap& data = card->data();
    data.set("EMVtoken", at(tokens, 0));
    data.set("expDate", at(tokens, 1));
    data.set("PAN", pan);
    data.set("cardBrand", pan.empty() ? "" : pan[0] == '4' ? "VISA" : pan[0] == '5' ? "MASTERCARD" : "");

    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard = card;
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    VariantMap copy = data;

    // The trip data as the client sent it, rebuilt as one JSON object. Invalid UTF-8 in a
    // member makes the JSON library throw while the branch is gathered or dumped: a bad
    // request, never the end of the manager thread.
    std::string ticketText = "null";
    std::string tripText;
    try {
        const Variant trip = data.get("tripData");
        if (!trip.isNull()) {
            nlohmann::json object;
            if (trip.type() == Variant::Map) object = nlohmann::json::parse(trip.toString());
            if (!object.is_object()) {
                setEMVerror("writeTripData", "tripData is not an object", RFID::Error::InvalidParameter);
                return nullptr;
            }
            const auto tk = object.find("tk");
            if (tk != object.end()) ticketText = tk->dump();
            if (!ticketText.empty() && ticketText != "null") tripText = object.dump();
        }
    } catch (const nlohmann::json::exception& e) {
        setEMVerror("writeTripData", e.what(), RFID::Error::InvalidParameter);
        return nullptr;
    }

    // The card's data after the write, with the members the terminal's answer fills in: a
    // request whose members cannot sit together in one JSON object (an empty key holding an
    // array beside named members, a path through a value) is refused before the terminal.
    try {
        VariantMap trial = copy;
        if (!tripText.empty()) {
            trial.erase("tripData");
            trial.set("tripData", Variant(tripText));
        }
        for (const char* key : {"EMVtoken", "cardBrand", "PAN", "expDate"}) trial.set(key, std::string());
        (void)trial.toJson();
    } catch (const std::exception& e) {
        setEMVerror("writeTripData", std::string("Card data does not form a JSON object: ") + e.what(),
                    RFID::Error::InvalidParameter);
        return nullptr;
    }

    if (!m_activeCard) {
        log(Log::Error, "m_activeCard is null ===> Return nullptr");
        return nullptr;
    }

    log(Log::Info, "Sending Trip Data to Monet Reader");
    const double start = Clock::millis();
    log(Log::Info, "Tickets received: %s", ticketText.c_str());

    std::vector<std::string> tokens;
    const int result = m_emv.write(tripText, tokens);
    if (result != NFC::EMV::None) {
        log(Log::Error, "Error received while Sending Trip Data: %d", result);
        terminalError("writeTripData", result);
        return nullptr;
    }

    if (!tripText.empty()) {
        // The request's "tripData/..." entries would sit beside the text and make the card's
        // JSON conflict with itself.
        copy.erase("tripData");
        copy.set("tripData", Variant(tripText));
    }
    if (!tokens.empty()) m_activeCard->setUID(tokens[0]);
    static const char* const keys[] = {"EMVtoken", "cardBrand", "PAN"};
    for (size_t i = 1; i < tokens.size() && i <= 3; ++i) copy.set(keys[i - 1], tokens[i]);
    copy.set("expDate", std::string());
    m_activeCard->setData(copy);

    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    return m_activeCard->clone();
}

} // namespace EMV
