/*
 * Decides access by one authentication against card key 0 and hands out a map with a single flag.
 * `read` makes the check and keeps the result as the active card; `write` needs such a card and
 * reads one first if there is none; `create` ends in `read` when a SAM is present and otherwise
 * returns empty.
 */
#include "cards/PavikAcc/CardReader.h"

#include "Clock.h"
#include "rfid/DeploymentKeys.h"

namespace PavikAcc {

namespace {

constexpr const char* TemplateName = "PavikAcc";

std::shared_ptr<NFC::SAM> firstOf(const std::vector<std::shared_ptr<NFC::SAM>>& sams)
{
    return sams.empty() ? nullptr : sams.front();
}

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : DESFireCardReader(TemplateName, std::move(tag), firstOf(sams))
{
}

CardReader::~CardReader() = default;

// The application must already be selected. An empty key stops here, before any authentication is
// tried.
bool CardReader::authenticateAccessKey()
{
    // Read when needed, so that a keys file loaded later counts.
    const NFC::Bytes key = RFID::DeploymentKeys::current().pavikAccAccessKey;
    if (key.empty()) {
        setError("authenticate", "No access key configured");
        return false;
    }
    return authenticate(0, key);
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    const auto card = RFID::Card::make(m_tag, name());
    log(Log::Info, "Reading Card.");
    const double start = Clock::millis();
    if (!selectApplication(AID) || !authenticateAccessKey()) return nullptr;
    // Reached only after the key was accepted; a refusal returns earlier and leaves the previous
    // active card in place.
    card->data()["accessGranted"] = true;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard = card;
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    if (!m_activeCard && !read(0, 0)) return nullptr;
    log(Log::Info, "Writing Card.");
    const double start = Clock::millis();
    // No authentication follows, because only the held map changes.
    if (!selectApplication(AID)) return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    log(Log::Info, "Creating Card.");
    const double start = Clock::millis();
    if (m_sam) {
        if (!selectApplication(AID) || !authenticateAccessKey()) return nullptr;
        log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
        return read(0, 0);
    }
    // Access cards are personalised elsewhere: whatever the zero key gives, no card comes back,
    // and the caller learns why.
    if (!selectApplication(0)) return nullptr;
    authenticate(0, NFC::Bytes(16, 0x00));
    // Set after the authentication, so that this message is the last one set.
    setError("create", "No active SAM");
    return nullptr;
}

} // namespace PavikAcc
