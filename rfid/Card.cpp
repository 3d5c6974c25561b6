/*
 * Fills a card's type, UID text and name from a detected tag, and copies cards for handing out.
 */
#include "rfid/Card.h"

#include "Log.h"
#include "String.h"
#include "nfc/NFCTag.h"

namespace RFID {

Card::Card() { Log::warning("[Card] created default @ %p.", static_cast<void*>(this)); }

Card::Card(std::shared_ptr<NFC::Tag> tag, const std::string& name)
    : m_type(tag->type()), m_uid(String::toHex(tag->uid())), m_name(name)
{
}

Card::~Card() = default;

std::shared_ptr<Card> Card::make(std::shared_ptr<NFC::Tag> tag, const std::string& name)
{
    return std::make_shared<Card>(std::move(tag), name);
}

// A subclass that does not override this is cut down to a plain Card here.
std::shared_ptr<Card> Card::clone() const { return std::make_shared<Card>(*this); }

} // namespace RFID
