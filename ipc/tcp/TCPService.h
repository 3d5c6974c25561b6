#pragma once

#include "MsgService.h"
#include "TCPClient.h"
#include "TCPServer.h"
#include "ipc/tcp/TCPConfig.h"
#include "ipc/tcp/TCPError.h"
#include "ipc/tcp/TCPProtocol.h"
#include "rfid/Manager.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace IPC::TCP {

/// The daemon's framed TCP front end for the maker's stored-value card ("VornDESv1"): one
/// client at a time, commands as checksummed frames, and an unsolicited Card found frame after
/// every automatic read of such a card.
///
/// Threads: the service thread accepts, reads frames and runs the handlers, which call the
/// manager's waiting requests; the manager thread runs the two card slots. The client lock
/// guards the connection, the current card and every frame written, and is never held across
/// a manager request. The service reads frames through a descriptor of its own (a duplicate
/// of the connection's), so a read that fails never closes the descriptor the other thread
/// writes to.
class Service : public MsgService<Service> {
public:
    using Handler = void (Service::*)(TCPClient&, const Protocol::Packet&);
    static const std::map<int, Handler> m_commandTable;
    static constexpr const char* Version = "1.5.5";

    /// Keeps both references; opens nothing. The section is read when the service starts.
    Service(const Config& config, RFID::Manager& manager);
    /// Stops the service, waits for its thread and for a card slot in progress, and closes
    /// the sockets.
    ~Service() override;

    using MsgService<Service>::run;
    using MsgService<Service>::stop;
    using MsgService<Service>::waitStop;
    using MsgService<Service>::isRunning;

    // Manager slots (manager thread); they never throw.
    void onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error);
    void onRFIDCardRemoved(std::shared_ptr<NFC::Tag> tag);

protected:
    void onStart() override;
    void onStop() override;
    void onIdle() override;

private:
    void handleClient(TCPClient& client);
    void handleError(TCPClient& client, Error error);

    void handleResetCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleSearchCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleDebitCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleCreditCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleGetInfoCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleGetLogEntryCmd(TCPClient& client, const Protocol::Packet& packet);
    void handlePersonalizeCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleBlockCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleGetVersionCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleBuzzerCmd(TCPClient& client, const Protocol::Packet& packet);
    void handleFormatCmd(TCPClient& client, const Protocol::Packet& packet);

    // Opens the listening socket; false (logged) when it cannot.
    bool startListening();
    // Sends one whole frame on the client under the client lock; a frame that does not go out
    // whole (the peer stopped reading or left) closes the connection. False when not sent.
    bool reply(const std::function<bool(TCPClient&)>& send);
    bool replyLocked(const std::function<bool(TCPClient&)>& send);
    // The current card under the lock.
    std::shared_ptr<RFID::Card> currentCard() const;
    // A card returned by a write or format: current when it is a VornDESv1 card, else none.
    void takeCard(const std::shared_ptr<RFID::Card>& card);
    // Ends the connection on the service thread's side and logs it.
    void dropClient();
    // A write through a changed clone of the current card; an empty result leaves the current
    // card as it was.
    std::shared_ptr<RFID::Card> writeChanged(const std::shared_ptr<RFID::Card>& changed);

    const Config& m_config;
    RFID::Manager& m_manager;
    TCPServer m_server;
    TCPClient m_client;          // guarded by m_clientMutex
    TCPClient m_reader;          // service thread only: a duplicate descriptor for reads
    std::shared_ptr<RFID::Card> m_currentCard;  // guarded by m_clientMutex
    mutable std::mutex m_clientMutex;

    bool m_portInvalid = false;
    std::chrono::steady_clock::time_point m_nextListen{};
    std::vector<std::function<void()>> m_disconnects;
};

} // namespace IPC::TCP
