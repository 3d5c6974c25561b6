/*
 * Keeps the state the card formats share and reports their failures. An error passes from setError
 * through setEMVerror, which logs it and then stores it, so SAM metadata has to be added after
 * that call or it is lost. Callers get clones of the active card, and dataChanged compares new
 * values with the reader's own copy.
 */
#include "rfid/CardReader.h"

#include "String.h"
#include "nfc/NFCSam.h"
#include "nfc/NFCTag.h"

#include <cstdarg>

namespace RFID {

CardReader::CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : m_tag(std::move(tag)), m_sam(std::move(sam)), m_name(name)
{
}

CardReader::~CardReader() = default;

void CardReader::resetCardState() { }

void CardReader::setError(const std::string& operation, const std::string& text)
{
    setEMVerror(operation, text, Error::CardReadWriteError);
}

void CardReader::setEMVerror(const std::string& operation, const std::string& text, Error::Code code)
{
    log(Log::Error, "ERROR: Operation '%s' failed: %s", operation.c_str(), text.c_str());
    // The whole error is replaced: metadata attached before is gone.
    m_error = Error(code, operation + ": " + text, nlohmann::json());
}

std::shared_ptr<Card> CardReader::activeCard() const { return m_activeCard ? m_activeCard->clone() : nullptr; }

void CardReader::addSamMetadata(const nlohmann::json& metadata) { m_error.setSamMetadata(metadata); }

// With no active card there is nothing to compare with, so the part counts as changed. Otherwise a
// missing value means "leave it alone", not "erase it": a request that names one key leaves the
// parts under other keys unwritten.
bool CardReader::dataChanged(unsigned int fileId, unsigned long size, const std::string& key, const VariantMap& newData)
{
    if (!m_activeCard)
        return true;
    const Variant wanted = newData.get(key);
    if (wanted.isNull() || wanted == m_activeCard->data().get(key)) {
        log(Log::Info, "Skipping file          : id=%02x, size=% 4d", fileId, static_cast<int>(size));
        return false;
    }
    return true;
}

void CardReader::log(Log::Level level, const char* format, ...)
{
    // A line the level drops costs no prefix string.
    if (!Log::enabled(level))
        return;
    // The name goes into the format, so any '%' in it is doubled.
    std::string prefixed = "[";
    prefixed += String::formatLiteral(m_name);
    prefixed += "] ";
    prefixed += format;
    // The arguments belong to the caller's format, so the prefix must not add a conversion of its
    // own.
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

void CardReader::log(Log::Level level, const std::string& text)
{
    if (!Log::enabled(level))
        return;
    std::string line = "[";
    line += m_name;
    line += "] ";
    line += text;
    Log::print(level, line);
}

} // namespace RFID
