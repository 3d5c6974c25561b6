/*
 * Serves one TCP client at a time, running its commands against the stored-value card last read
 * and pushing a frame when such a card is read. Each idle turn looks for a new connection, then
 * receives at most one packet, finds its handler by opcode and answers through reply(). Two
 * descriptors refer to the same connection: m_reader belongs to the service thread and is read
 * without a lock, while m_client, used for responses, and m_currentCard are shared with the
 * manager thread and guarded by m_clientMutex. Handlers that change a card edit a clone, have the
 * manager write it, and replace the current card only when that succeeds.
 */
#include "ipc/tcp/TCPService.h"

#include "Clock.h"
#include "String.h"

#include <unistd.h>

#include <cstdint>
#include <exception>
#include <thread>

namespace IPC::TCP {

namespace {

// Used both to recognise a card by name and to create one when formatting, so a freshly formatted
// card has to match it to be kept as current.
constexpr const char* CardTemplate = "VornDESv1";
// Dates sit in the card's map as text; the same format must serve for writing and for parsing them
// back.
constexpr const char* DateFormat = "%Y-%m-%d";
constexpr const char* TimestampFormat = "%Y%m%d%H%M%S";
// Without a client a turn waits this long in accept, so a stop is seen soon.
constexpr int AcceptWaitMs = 200;
// A client that stops reading must not hold the manager thread in its Card found push.
constexpr int SendTimeoutMs = 2000;
// The pause after a failed listen or accept, so that an occupied port is not tried again on every
// idle turn.
constexpr auto ListenRetry = std::chrono::seconds(5);

// The stored-value card's data, read and changed through its map with the format's keys.
struct CardView {
    // A reference only, so the card must outlive the view. The setters change the map in memory;
    // nothing reaches the physical card until writeChanged().
    RFID::Card& card;

    uint32_t balance() const { return static_cast<uint32_t>(card.data().get("balance").toUInt()); }
    void setBalance(uint32_t value) { card.data().set("balance", Variant(static_cast<unsigned int>(value))); }
    std::string passengerName() const { return card.data().get("cardInfo/passengerName").toString(); }
    std::string studentSN() const { return card.data().get("cardInfo/studentSN").toString(); }
    Date expiryDate() const { return Date::fromString(card.data().get("cardInfo/expiryDate").toString(), DateFormat); }
    bool blocked() const { return card.data().get("blockInfo/blocked").toBool(); }
    Date blockDate() const { return Date::fromString(card.data().get("blockInfo/date").toString(), DateFormat); }
    int logSize() const { return static_cast<int>(card.data().get("logInfo/size").toInt()); }
    int logCapacity() const { return static_cast<int>(card.data().get("logInfo/capacity").toInt()); }

    // The sign of the amount tells the direction: a debit of 3 tickets at 150 is stored as -450, a
    // credit as a positive number.
    void setLastLog(int64_t amount, const std::string& terminalID, const DateTime& at)
    {
        card.data().set("lastLog/amount", Variant(static_cast<long>(amount)));
        card.data().set("lastLog/terminalID", Variant(terminalID));
        card.data().set("lastLog/timestamp", Variant(at.toString(TimestampFormat)));
    }
};

// A null pointer counts as no stored-value card, so callers need no check of their own.
bool isStoredValueCard(const std::shared_ptr<RFID::Card>& card) { return card && card->name() == CardTemplate; }

// Copies everything a response needs, so the frame can be built without touching the card again.
// Without withLog both log fields stay 0, which suits the Card found frame because it does not
// carry them.
Protocol::CardInfo cardInfo(RFID::Card& card, bool withLog)
{
    CardView view{card};
    Protocol::CardInfo info;
    info.uid = String::fromHex(card.uidstr());
    // The tag type, as the frames have always carried it (a DESFire card sends 0x00).
    info.type = card.type();
    info.passengerName = view.passengerName();
    info.studentSN = view.studentSN();
    info.expiryDate = view.expiryDate();
    info.balance = view.balance();
    info.blocked = view.blocked();
    info.blockDate = view.blockDate();
    if (withLog) {
        // Narrowed because the frame has 16 bits for each of the two.
        info.logSize = static_cast<uint16_t>(view.logSize());
        info.logCapacity = static_cast<uint16_t>(view.logCapacity());
    }
    return info;
}

// Without a zero byte find() returns npos and substr() keeps the whole text. A five-byte field
// holding "T12" and two zeros becomes "T12".
std::string upToZero(const std::string& text) { return text.substr(0, text.find('\0')); }

} // namespace

// An opcode that receive() accepts but this table lacks, such as 0xE3, is acknowledged first and
// then answered with the CommandNotSupported error.
const std::map<int, Service::Handler> Service::m_commandTable = {
    {0xE0, &Service::handleResetCmd},       {0xE1, &Service::handleSearchCmd},
    {0xE2, &Service::handleDebitCmd},       {0xE5, &Service::handleCreditCmd},
    {0xE6, &Service::handleGetInfoCmd},     {0xE7, &Service::handleGetLogEntryCmd},
    {0xE8, &Service::handlePersonalizeCmd}, {0xE9, &Service::handleBlockCmd},
    {0xEA, &Service::handleGetVersionCmd},  {0xEC, &Service::handleBuzzerCmd},
    {0xED, &Service::handleFormatCmd},
};

Service::Service(const Config& config, RFID::Manager& manager)
    : MsgService<Service>("TCP", 100, 100), m_config(config), m_manager(manager)
{
}

// The order matters. The slots go first and without m_clientMutex held: a running slot may be
// waiting for that mutex, and waiting for the slot while holding it would deadlock.
Service::~Service()
{
    // Disconnecting waits for a slot that is running on the manager thread.
    for (auto& disconnect : m_disconnects)
        disconnect();
    if (isRunning())
        stop();
    waitStop();
    // The service thread uses m_reader without a lock, so it may be closed only after waitStop()
    // has seen that thread end.
    m_reader.close();
    std::lock_guard<std::mutex> lock(m_clientMutex);
    m_client.close();
    m_server.close();
    m_currentCard.reset();
}

void Service::onStart()
{
    // A restarted service finds its slots still connected; connecting them again would handle each
    // card event twice.
    if (m_disconnects.empty()) {
        // The stored function refers to the signal inside the manager, so the manager must outlive
        // this service.
        auto keep = [this](auto& signal, auto member) {
            int id = signal.connect_member(this, member);
            m_disconnects.push_back([&signal, id] { signal.disconnect(id); });
        };
        keep(m_manager.onCardAutoRead, &Service::onRFIDCardAutoRead);
        keep(m_manager.onCardRemoved, &Service::onRFIDCardRemoved);
    }
    startListening();
}

bool Service::startListening()
{
    const bool local = m_config.localonly();
    const int port = m_config.listenPort();
    const std::string address = local ? "127.0.0.1" : "0.0.0.0";
    if (port < 1 || port > 65535) {
        // Not a port at all: no retry would help, and a cut-down number would be a surprise.
        if (!m_portInvalid)
            log(Log::Error, "Invalid listen port %d: the service does not listen.", port);
        // Keeps onIdle() from retrying and the message from appearing again when the service is
        // restarted.
        m_portInvalid = true;
        return false;
    }
    try {
        m_server.listen(static_cast<uint16_t>(port), address);
        m_server.setTimeout(AcceptWaitMs);
    } catch (const std::exception& e) {
        log(Log::Error, "Could not listen on %s:%d: %s", address.c_str(), port, e.what());
        // onIdle() makes the next attempt once this moment has passed.
        m_nextListen = std::chrono::steady_clock::now() + ListenRetry;
        return false;
    }
    log(Log::Info, "Listening on %s:%d.", address.c_str(), port);
    if (!local)
        log(Log::Warning, "WARNING: listening on all addresses; the TCP protocol has no authentication.");
    log(Log::Info, "Waiting for clients to connect.");
    return true;
}

// Closes only the listening socket. A connected client keeps its descriptors until it is lost,
// replaced or the service is destroyed.
void Service::onStop() { m_server.close(); }

void Service::onIdle()
{
    // Reached after a failed listen or a lost listening socket; the turn ends here, whether or not
    // a new attempt was due.
    if (!m_server.listening()) {
        if (!m_portInvalid && std::chrono::steady_clock::now() >= m_nextListen)
            startListening();
        return;
    }
    TCPClient accepted;
    // No connection within the time-out is not an error: accept() then yields a client that is not
    // connected, and the turn goes on with the present one.
    try {
        accepted = m_server.accept();
    } catch (const std::exception& e) {
        // The server closed its socket; the next turns listen again.
        log(Log::Error, "Could not accept a client: %s", e.what());
        m_nextListen = std::chrono::steady_clock::now() + ListenRetry;
        return;
    }
    if (accepted.connected()) {
        // A second descriptor for the same connection lets this thread wait in a read without the
        // mutex while the manager thread sends through m_client.
        const int copy = ::dup(*accepted.getNative());
        {
            // Held over the whole exchange, so a push from the manager thread goes to the old
            // client or to the fully configured new one.
            std::lock_guard<std::mutex> lock(m_clientMutex);
            // The newest connection wins: a client still connected is closed in its favour.
            if (m_client.connected()) {
                log(Log::Info, "Client disconnected.");
                m_client.close();
            }
            m_reader.close();
            log(Log::Info, "Client connected from %s:%d", accepted.address().c_str(), accepted.port());
            // A peer that vanishes without closing sends nothing more, and reading alone would
            // never tell it from a quiet one; the probes let the system notice.
            accepted.setKeepAlive(true);
            accepted.setKeepAliveTime(60);
            accepted.setKeepAliveInterval(30);
            accepted.setKeepAliveProbes(1);
            accepted.setWriteTimeout(SendTimeoutMs);
            // The ACK and the response are two frames written back to back: with Nagle's
            // algorithm the response would wait for the client's delayed ACK of the first.
            accepted.setNoDelay(true);
            m_client = accepted;
        }
        // Needs no lock, being used by this thread alone. A failed dup() leaves an empty reader.
        m_reader = copy >= 0 ? TCPClient(copy) : TCPClient();
    }
    if (m_reader.connected()) {
        handleClient(m_reader);
        // With a client present the turn already waits inside receive(), up to 200 ms for a first
        // byte, so the next accept must not add a wait of its own. Without a client the wait moves
        // back to accept.
        m_server.setTimeout(0);
    } else {
        m_server.setTimeout(AcceptWaitMs);
    }
}

// Handles at most one packet per call, so new connections and a stop request get their turn
// between commands.
void Service::handleClient(TCPClient& reader)
{
    Protocol::Packet packet;
    // A command whose ACK did not go out whole is not carried out: the connection is gone.
    if (Protocol::receive(reader, packet, &m_clientMutex) && reader.connected()) {
        // Handlers receive m_client by reference without the mutex held, and pass it on only to
        // handleError(), which ignores it. The actual sending goes through reply(), which takes
        // the lock.
        auto it = m_commandTable.find(static_cast<int>(packet.opcode));
        if (it != m_commandTable.end())
            (this->*(it->second))(m_client, packet);
        else
            handleError(m_client, Error::CommandNotSupported);
    }
    // Either descriptor can be the first to fail: the reader while receiving or acknowledging,
    // m_client while sending from either thread. The connection ends only when both are closed, so
    // a loss on one side closes the other too.
    bool lost = !reader.connected();
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        lost = lost || !m_client.connected();
        if (lost)
            m_client.close();
    }
    if (lost)
        dropClient();
}

// Expects m_client to be closed already and the mutex to be released; it only finishes the
// reader's side.
void Service::dropClient()
{
    m_reader.close();
    log(Log::Info, "Client disconnected.");
}

// The caller must hold m_clientMutex. Without a connected client it returns false and sends
// nothing.
bool Service::replyLocked(const std::function<bool(TCPClient&)>& send)
{
    // A frame not sent whole closes the connection; the service thread notices and logs it.
    return m_client.connected() && send(m_client);
}

// For callers that do not hold m_clientMutex; the mutex is not recursive, so calling this with it
// held would deadlock.
bool Service::reply(const std::function<bool(TCPClient&)>& send)
{
    std::lock_guard<std::mutex> lock(m_clientMutex);
    return replyLocked(send);
}

// Returns a shared pointer of its own, so the card object survives for the rest of a command even
// if the removal event clears m_currentCard meanwhile.
std::shared_ptr<RFID::Card> Service::currentCard() const
{
    std::lock_guard<std::mutex> lock(m_clientMutex);
    return m_currentCard;
}

// Anything other than a stored-value card clears the current card, after which commands that need
// one answer CardNotFound.
void Service::takeCard(const std::shared_ptr<RFID::Card>& card)
{
    std::lock_guard<std::mutex> lock(m_clientMutex);
    m_currentCard = isStoredValueCard(card) ? card : nullptr;
}

void Service::handleError(TCPClient&, Error error)
{
    // Without a current card the response carries seven zero bytes as uid.
    std::vector<uint8_t> uid(7, 0);
    if (auto card = currentCard())
        uid = String::fromHex(card->uidstr());
    reply([&](TCPClient& c) { return Protocol::sendErrorResp(c, error, uid); });
    Log::error("[Kestrion] ERROR: (%04x) %s", static_cast<int>(error) & 0xFF, error.str().c_str());
}

// A null result means the write failed. The current card then stays as it was, because the
// handlers changed only a clone; on success the card returned by the manager takes its place.
std::shared_ptr<RFID::Card> Service::writeChanged(const std::shared_ptr<RFID::Card>& changed)
{
    // The manager writes with the card's own format reader, chosen when the card was found.
    auto written = m_manager.writeCard(changed->data(), "", "");
    if (written)
        takeCard(written);
    return written;
}

// The ACK sent by receive() is the only answer to this command.
void Service::handleResetCmd(TCPClient&, const Protocol::Packet&)
{
    log(Log::Info, "Received command 'Reset'.");
    m_manager.disableRF();
}

// Also answered by the ACK alone. A card read afterwards is reported by onRFIDCardAutoRead().
void Service::handleSearchCmd(TCPClient&, const Protocol::Packet&)
{
    log(Log::Info, "Received command 'Search'.");
    m_manager.enableRF(true, 1, 0);
}

void Service::handleGetLogEntryCmd(TCPClient&, const Protocol::Packet&) { }

void Service::handleGetVersionCmd(TCPClient&, const Protocol::Packet&)
{
    log(Log::Info, "Received command 'Get Version'.");
    reply([](TCPClient& c) { return Protocol::sendVersionResp(c, Version); });
}

// A kind of 0 gives the OK beep and any other value the error beep. No response follows the ACK
// unless the data is missing.
void Service::handleBuzzerCmd(TCPClient& client, const Protocol::Packet& packet)
{
    log(Log::Info, "Received command 'Beep Buzzer'.");
    int kind = 0;
    if (!Protocol::readBuzzerCmd(packet, kind))
        return handleError(client, Error::CommandWrongSize);
    if (kind == 0)
        m_manager.beepOK();
    else
        m_manager.beepError();
}

void Service::handleGetInfoCmd(TCPClient& client, const Protocol::Packet&)
{
    log(Log::Info, "Received command 'Get Info'.");
    auto card = currentCard();
    if (!card)
        return handleError(client, Error::CardNotFound);
    const double start = Clock::millis();
    // Taken from the card object held in memory, with the log fields included because this
    // response carries them.
    const Protocol::CardInfo info = cardInfo(*card, true);
    log(Log::Info, "Tag ID            : %s", card->uidstr().c_str());
    log(Log::Info, "Credit            : %d", static_cast<int>(info.balance));
    log(Log::Info, "Passenger Type    : %s", info.type != 0 ? "Student" : "Adult");
    log(Log::Info, "Passenger Name    : %s", info.passengerName.c_str());
    log(Log::Info, "Student S/N       : %s", info.studentSN.c_str());
    log(Log::Info, "Expire Date       : %s", info.expiryDate.toString("%F %T").c_str());
    log(Log::Info, "Block Reason      : %d", info.blocked ? 1 : 0);
    log(Log::Info, "Block Date        : %s", info.blockDate.toString("%F %T").c_str());
    log(Log::Info, "Log size          : %d", info.logSize);
    log(Log::Info, "Log capacity      : %d", info.logCapacity);
    log(Log::Info, "Operation completed in %.2f msec", Clock::elapsedMillis(start));
    reply([&](TCPClient& c) { return Protocol::sendCardInfoResp(c, info); });
}

// With a balance of 1000, 3 tickets at 150 leave 550 and a last-log amount of -450. The packet's
// timestamp and route are only logged; the time stored on the card comes from the daemon's clock.
void Service::handleDebitCmd(TCPClient& client, const Protocol::Packet& packet)
{
    log(Log::Info, "Received command 'Debit'.");
    auto card = currentCard();
    if (!card)
        return handleError(client, Error::CardNotFound);
    DateTime timestamp;
    uint8_t tickets = 0;
    uint32_t valuePerTicket = 0, routeID = 0;
    std::string terminalID;
    if (!Protocol::readDebitCmd(packet, timestamp, tickets, valuePerTicket, terminalID, routeID))
        return handleError(client, Error::CommandWrongSize);
    terminalID = upToZero(terminalID);
    log(Log::Info, "Timestamp         : %s", timestamp.toString("%F %T").c_str());
    log(Log::Info, "Number of tickets : %d", tickets);
    log(Log::Info, "Value per ticket  : %d", static_cast<int>(valuePerTicket));
    log(Log::Info, "Terminal ID       : %s", terminalID.c_str());
    log(Log::Info, "Route ID          : 0x%04x", routeID);

    // Changes go to a copy, so a refused debit or failed write leaves the current card's balance
    // as it was.
    auto changed = card->clone();
    CardView view{*changed};
    // In 64 bits: a debit above the balance is refused rather than wrapped round.
    const uint64_t total = uint64_t(tickets) * valuePerTicket;
    // A total equal to the balance passes and leaves 0. Past this check the subtraction cannot go
    // below zero and the result fits 32 bits.
    if (total > view.balance())
        return handleError(client, Error::InsufficientBalance);
    view.setBalance(static_cast<uint32_t>(view.balance() - total));
    view.setLastLog(-static_cast<int64_t>(total), terminalID, DateTime::currentDateTime());
    if (!writeChanged(changed))
        return handleError(client, Error::ValueFileWriteFailed);
    reply([](TCPClient& c) { return Protocol::sendDebitOKResp(c); });
}

// Adds the amount to the balance and records it as the last log entry, again with the daemon's
// time. The timestamp and expiry date of the packet are only logged.
void Service::handleCreditCmd(TCPClient& client, const Protocol::Packet& packet)
{
    log(Log::Info, "Received command 'Credit'.");
    auto card = currentCard();
    if (!card)
        return handleError(client, Error::CardNotFound);
    DateTime timestamp;
    Date expiry;
    uint32_t amount = 0;
    std::string terminalID;
    if (!Protocol::readCreditCmd(packet, timestamp, expiry, amount, terminalID))
        return handleError(client, Error::CommandWrongSize);
    terminalID = upToZero(terminalID);
    log(Log::Info, "Timestamp         : %s", timestamp.toString("%F %T").c_str());
    log(Log::Info, "Expiry Date       : %s", expiry.toString("%F %T").c_str());
    log(Log::Info, "Amount            : %d", static_cast<int>(amount));
    log(Log::Info, "Terminal ID       : %s", terminalID.c_str());

    auto changed = card->clone();
    CardView view{*changed};
    // Added in 64 bits so that an overflow can be seen: a balance of 4294967000 accepts 295 more,
    // reaching the 32-bit maximum, but refuses 296.
    const uint64_t sum = uint64_t(view.balance()) + amount;
    if (sum > 0xFFFFFFFFull)
        return handleError(client, Error::UpperCreditLimitExceeded);
    view.setBalance(static_cast<uint32_t>(sum));
    view.setLastLog(amount, terminalID, DateTime::currentDateTime());
    if (!writeChanged(changed))
        return handleError(client, Error::ValueFileWriteFailed);
    reply([](TCPClient& c) { return Protocol::sendCreditOKResp(c); });
}

// Replaces name, serial and expiry date together in one write; an empty text in the packet
// overwrites the old one. The card type is only logged.
void Service::handlePersonalizeCmd(TCPClient& client, const Protocol::Packet& packet)
{
    log(Log::Info, "Received command 'Personalize'.");
    auto card = currentCard();
    if (!card)
        return handleError(client, Error::CardNotFound);
    int cardType = 0;
    std::string name, serial;
    Date expiry;
    if (!Protocol::readPersonalizeCmd(packet, cardType, name, serial, expiry))
        return handleError(client, Error::CommandWrongSize);
    log(Log::Info, "Card Type         : %d", cardType);
    log(Log::Info, "Passenger Name    : %s", name.c_str());
    log(Log::Info, "Student Serial No : %s", serial.c_str());
    log(Log::Info, "Expiry Date       : %s", expiry.toString("%F %T").c_str());

    auto changed = card->clone();
    changed->data().set("cardInfo/passengerName", Variant(name));
    changed->data().set("cardInfo/studentSN", Variant(serial));
    // Stored as text in the format that CardView::expiryDate() parses.
    changed->data().set("cardInfo/expiryDate", Variant(expiry.toString(DateFormat)));
    if (!writeChanged(changed))
        return handleError(client, Error::DataFile1WriteFailed);
    reply([](TCPClient& c) { return Protocol::sendPersonalizeOKResp(c); });
}

void Service::handleBlockCmd(TCPClient& client, const Protocol::Packet& packet)
{
    log(Log::Info, "Received command 'Block Card'.");
    auto card = currentCard();
    if (!card)
        return handleError(client, Error::CardNotFound);
    Date date;
    int reason = 0;
    if (!Protocol::readBlockCmd(packet, date, reason))
        return handleError(client, Error::CommandWrongSize);
    log(Log::Info, "Block Reason      : %d", reason);
    log(Log::Info, "Block Date        : %s", date.toString("%F %T").c_str());

    auto changed = card->clone();
    // Only a yes or no is kept: reason 0 unblocks the card, any other value blocks it, and the
    // number itself is not stored. The date is written in both cases.
    changed->data().set("blockInfo/blocked", Variant(reason != 0));
    changed->data().set("blockInfo/date", Variant(date.toString(DateFormat)));
    if (!writeChanged(changed))
        return handleError(client, Error::DataFile3WriteFailed);
    reply([](TCPClient& c) { return Protocol::sendBlockOKResp(c); });
}

void Service::handleFormatCmd(TCPClient& client, const Protocol::Packet&)
{
    log(Log::Info, "Received command 'Format'.");
    if (!currentCard())
        return handleError(client, Error::CardNotFound);
    // Unlike the other changing commands this does not start from a clone: the card is created
    // from the template with an empty map. The current card serves only as proof that one is
    // present.
    auto created = m_manager.createCard(CardTemplate, false, VariantMap());
    if (!created)
        return handleError(client, Error::CreateApplicationFailed);
    takeCard(created);
    reply([](TCPClient& c) { return Protocol::sendFormatOKResp(c); });
}

// Runs on the manager thread, so every exception is caught here rather than passed into the code
// that raised the event.
void Service::onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error>)
{
    try {
        if (!isStoredValueCard(card)) {
            log(Log::Debug, "Not an VornDESv1 card.");
            return;
        }
        log(Log::Debug, "Card Read!");
        // Read out before the lock is taken, which keeps the mutex free while the card's map is
        // evaluated.
        const Protocol::CardInfo info = cardInfo(*card, false);
        std::lock_guard<std::mutex> lock(m_clientMutex);
        // Remembered even when no client is connected, so one that connects later can ask about
        // the card at once.
        m_currentCard = card;
        // The lock is already held, hence replyLocked(). Changing the card and pushing its frame
        // under one lock keeps the service thread's frames from falling between the two.
        replyLocked([&](TCPClient& c) { return Protocol::sendCardFoundResp(c, info); });
    } catch (const std::exception& e) {
        log(Log::Error, "Card read event failed: %s", e.what());
    } catch (...) {
        log(Log::Error, "Card read event failed.");
    }
}

// Sends nothing to the client. A command that already fetched the card keeps its own pointer; the
// next one that needs a card finds none.
void Service::onRFIDCardRemoved(std::shared_ptr<NFC::Tag>)
{
    try {
        log(Log::Debug, "Card removed!");
        std::lock_guard<std::mutex> lock(m_clientMutex);
        m_currentCard.reset();
    } catch (...) {
        log(Log::Error, "Card removal event failed.");
    }
}

} // namespace IPC::TCP
