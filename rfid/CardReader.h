#pragma once

#include "Log.h"
#include "VariantMap.h"
#include "rfid/Card.h"
#include "rfid/Error.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace NFC {
class SAM;
class Tag;
} // namespace NFC

namespace RFID {

/// Base of every card-format reader: one object per detected tag and format, made by the
/// factory and driven only by the manager thread. It holds the tag, the SAM, the card it last
/// produced and the last error, and gives the formats their log prefix, their uniform error
/// reporting and the test whether a part of the card must be written.
///
/// What a format must do: pass its template name as `name`; return a card from read, create
/// and write on success (keeping it in m_activeCard and handing out a clone) and an empty
/// pointer on failure with the reason set through setError; end an override of setError by
/// calling this one.
class CardReader {
public:
    CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    CardReader(const CardReader&) = delete;
    CardReader& operator=(const CardReader&) = delete;
    virtual ~CardReader();

    /// Prepares a blank card of the format; prePerso is the request's pre-personalisation switch.
    virtual std::shared_ptr<Card> create(bool prePerso) = 0;
    /// Reads the card with up to the given numbers of usage-log and top-up-log records.
    virtual std::shared_ptr<Card> read(unsigned int usageLogs, unsigned int topupLogs) = 0;
    virtual std::shared_ptr<Card> write(const VariantMap& data) = 0;
    /// Drops per-card state (authentication) after the manager re-selected the tag.
    virtual void resetCardState();
    /// Logs "ERROR: Operation '<operation>' failed: <text>", then holds 202 with
    /// "<operation>: <text>" and no SAM metadata.
    virtual void setError(const std::string& operation, const std::string& text);

    const std::string& name() const { return m_name; }
    const Error& error() const { return m_error; }
    /// A new clone of the active card on every call; empty while there is none.
    std::shared_ptr<Card> activeCard() const;

    /// Replaces the SAM metadata of the current error; code and message stay.
    void addSamMetadata(const nlohmann::json& metadata);
    /// As setError, with the caller's code.
    void setEMVerror(const std::string& operation, const std::string& text, Error::Code code);

    /// Whether the part of the card under key must be written: true without an active card;
    /// false (logging the skip line with fileId and size) when newData has nothing under key or
    /// the same value (text and type) as the active card; true otherwise. A group key compares
    /// the whole branch.
    bool dataChanged(unsigned int fileId, unsigned long size, const std::string& key, const VariantMap& newData);

    /// One log line with "[<name>] " in front.
    void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void log(Log::Level level, const std::string& text);

protected:
    /// Puts back an error saved earlier (code, message and SAM metadata), without logging.
    void restoreError(const Error& error) { m_error = error; }

    std::shared_ptr<Card> m_activeCard;
    std::shared_ptr<NFC::Tag> m_tag;
    std::shared_ptr<NFC::SAM> m_sam;

private:
    std::string m_name;
    Error m_error;
};

} // namespace RFID
