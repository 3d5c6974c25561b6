#pragma once
// The Monet payment terminal's B and N protocols, as the terminal speaks them on its PPP
// link: UDP datagrams of STX, a 36-character ASCII header, a field list and ETX. The
// simulator binds the terminal's address (127.0.0.2 by default) at the B and N ports with
// address reuse, so a host may bind the wildcard address at the same ports beside it, and
// answers from those sockets to the sender's address at the same port number (never to the
// sender's ephemeral port).
//
// Wire, as the terminal reads and writes it:
//   offset 0 STX, 1 'B' or 'N', 2 message type digit, 3 "01", 5 terminal id (8),
//   13 yyMMddHHmmss, 25 "0000", 29 body length (4 upper-case hex digits), 33 "A5A5",
//   37 body, last ETX.
//   Body: FS (1C) id value ... and last FS '9' followed by GS (1D) id value sub-fields.
//   Replies repeat the command in 'T' and carry the result in 'R' ("000" success). Interim
//   replies carry message type 0, final ones 1.
//
// Commands: 80 GetAppInfo (version in 'g'), 91 SyncTime (time taken from the header),
// 45 TermCless, 85/86 TapModeStart/Stop ("022" when already in/out of tap mode), 95
// handshake ("030" in tap mode), 87 TapModePoll ('F' = Base64 of gzip trip text, inflated
// and recorded; answered with the last tap's 'u', '1', 'J', 'P'), 88 TapModePeek ('1', 'E',
// 'P'), 90 CallParams (a final "000" unless scripted; a type-0 90 is the host's
// acknowledgement: recorded, never answered). A script replaces the datagrams of the next
// request of a command: interim and final messages at set times, notices ("099" with 'g').
//
// The side channel: a TCP listener on the same address at the S port (33330). One host
// connection at a time (a new one replaces the old). Frames are a two-byte big-endian length
// and a body; each request is answered by MonetSideChannel (sim/monet/MonetSideChannel.h)
// over the reader core (four contact slots; terminal slots 1 to 4 are core slots 0 to 3).
// Notifications (NonEMVcardPresent when a card is placed in tap mode, or lies in the field
// when tap mode starts; the EMV tap frames; any frame) go out on the same connection, without
// a status byte unless given one.
//
// Use from a test (127.0.0.2, ports free on that address):
//     Sim::MonetSimulator::Config c;
//     c.bPort = freeUdpPort(); c.nPort = freeUdpPort();   // c.sPort 0: a free TCP port
//     Sim::MonetSimulator sim(c);
//     sim.start();                          // thread runs until stop() or destruction
//     sim.core()->insertSam(0, sam);        // terminal slot 1
//     TCPClient to c.address : sim.sidePort()   // the host's side channel
//     sim.setTapMode(true); sim.placeCard(card);   // NonEMVcardPresent goes out
//     sim.tapEmv({...});                    // EMVcardDetected, then TapResult
//     sim.notify({0x03, 0x06});             // any frame body
//     sim.armSideFault({SideFault::Kind::Status, 0x56});
//     sim.sideFrames();                     // every frame both ways, in order
//
// Written from the terminal's wire description alone; it shares no code with the host.

#include "sim/monet/MonetSideChannel.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Sim {

class MonetSimulator {
public:
    using Fields = std::vector<std::pair<char, std::string>>;

    struct Config
    {
        std::string address = "127.0.0.2";
        uint16_t bPort = 33333;
        uint16_t nPort = 33332;
        /// The side channel's TCP port (the terminal's is 33330); 0 takes a free one, which
        /// sidePort() tells once started.
        uint16_t sPort = 0;
        /// The scene; a core with four slots when null.
        std::shared_ptr<ReaderCore> core;
        std::string terminalId = "MT100042";
        std::string version = "2.4.17";
        std::string maintenanceVersion = "M1.9.3";
        /// The address foreign datagrams come from.
        std::string foreignAddress = "127.0.0.3";
    };

    /// One datagram the terminal sends in answer to a request.
    struct Datagram
    {
        int delayMs = 0;   ///< after the request arrived
        int type = 1;      ///< 0 interim, 1 final
        Fields fields;     ///< 'T' is put first when absent
        Fields subFields;
        std::optional<std::string> body;   ///< a raw body in place of the fields
    };

    /// A fault for the next datagram the terminal sends.
    enum class Fault { Foreign, Short37, Short38, MalformedBody };

    /// One datagram as the terminal received it.
    struct Request
    {
        std::string raw;
        char protocol = 0;
        int type = -1;
        int command = -1;        ///< from 'T', -1 when absent or not hex
        std::string terminalId;
        std::string time;        ///< yyMMddHHmmss
        std::string lengthField;
        bool lengthOk = false;   ///< the length field matches the body
        bool framingOk = false;  ///< STX, "01", "0000", "A5A5", ETX in place
        bool bodyOk = false;     ///< FS-separated fields, sub-fields last after '9'
        Fields fields;
        Fields subFields;
        std::string senderAddress;
        uint16_t senderPort = 0;
        uint16_t localPort = 0;
    };

    using Bytes = MonetSideChannel::Bytes;
    enum class Channel { B, N, S };

    /// A fault for the next answer on the side channel (Stale: at once, see below).
    struct SideFault
    {
        enum class Kind {
            ShortBody,     ///< `value` body bytes (at least 1) held back; sent `delayMs` later, never when < 0
            MissingStatus, ///< the answer is the code with bit 7 alone
            Status,        ///< the answer is the code with bit 7 and status `value` (0x56 when 0), no data
            Plain,         ///< the answer carries no status byte (bit 7 clear) and its data
            Stale,         ///< `value` frames (1 when 0) of `bytes` go out now, unasked (late answers)
            NotifyFirst,   ///< the frame `bytes` (a DisplayState when empty) goes out before the answer
        };
        Kind kind = Kind::Status;
        int value = 0;
        Bytes bytes;
        int delayMs = -1;
    };
    static const char* sideFaultName(SideFault::Kind kind);
    static bool sideFaultKind(const std::string& name, SideFault::Kind& kind);

    /// One side-channel frame body (or the bytes of a cut one), as it crossed the connection.
    struct SideFrame
    {
        bool fromHost = false;
        Bytes body;
        std::string note; ///< why a request was refused, or the fault that shaped an answer
    };

    /// An EMV tap: EMVcardDetected, then the chosen second frame after `delayMs`.
    struct EmvTap
    {
        enum class Then { TapResult, DisplayState, Nothing, Frame };
        Bytes token;          ///< raw token bytes; its upper-case hex is the B protocol's token
        uint8_t a = 0, b = 0; ///< outcome bytes
        std::string uid, brand, pan; ///< the B protocol's tap data; empty keeps the current one
        Then then = Then::TapResult;
        uint8_t state = 0;    ///< for DisplayState
        Bytes frame;          ///< for Frame
        int delayMs = 0;
    };

    struct Tap
    {
        std::string uid = "04A1B2C3D4E5F6";
        std::string token = "TKN0123456789ABCDEF";
        std::string brand = "VISA";
        std::string pan = "476173******0119";
        std::string expiry = "2712";
    };

    explicit MonetSimulator(Config config);
    MonetSimulator() : MonetSimulator(Config{}) {}
    ~MonetSimulator();
    MonetSimulator(const MonetSimulator&) = delete;
    MonetSimulator& operator=(const MonetSimulator&) = delete;

    /// Binds both ports and starts the thread; false with error() on failure.
    bool start();
    void stop();
    std::string error() const;
    const Config& config() const { return m_config; }
    /// The side channel's port, once started.
    uint16_t sidePort() const;

    /// The datagrams of the next request of the command (queued: one entry per request).
    /// An empty list drops that request's answer.
    void script(int command, std::vector<Datagram> answer);
    void clearScripts();
    /// All three channels, or one.
    void setSilent(bool silent);
    void setSilent(Channel channel, bool silent);
    bool silent(Channel channel) const;
    void armFault(Fault fault);
    /// The card data of the last tap; an empty text leaves its field out.
    void setTap(const Tap& tap);
    void setTapMode(bool on);
    bool tapMode() const;
    void setVersion(const std::string& version);
    void setTerminalId(const std::string& id);
    std::string terminalId() const;

    // ---- Side channel
    std::shared_ptr<ReaderCore> core() const { return m_core; }
    MonetSideChannel& side() { return m_side; }
    /// A host is connected to the side channel.
    bool connected() const;
    bool waitConnected(int timeoutMs) const;
    /// Puts the card into the field; in tap mode it is selected and NonEMVcardPresent goes
    /// out (kind: its three kind bytes, see MonetSideChannel::nonEmvCardPresent).
    void placeCard(std::shared_ptr<CardModel> card, std::optional<Bytes> kind = std::nullopt);
    /// In tap mode: selects the card in the field and sends its NonEMVcardPresent; false
    /// when there is no card or no host.
    bool presentCard();
    /// Sends one frame body; false when no host is connected.
    bool notify(const Bytes& body, int delayMs = 0);
    bool tapEmv(const EmvTap& tap);
    void armSideFault(SideFault fault);
    size_t pendingSideFaults() const;
    std::vector<SideFrame> sideFrames() const;
    void clearSideFrames();
    /// Waits until at least n frames have come from the host.
    bool waitHostFrames(size_t n, int timeoutMs) const;
    /// Datagrams the terminal sent (raw), in order.
    std::vector<std::pair<char, std::string>> sentDatagrams() const;

    std::vector<Request> requests() const;
    /// Also forgets the datagrams sent.
    void clearRequests();
    /// Trip texts inflated from the 'F' sub-fields of TapModePoll, in order.
    std::vector<std::string> tripTexts() const;
    /// Host acknowledgements (type-0 CallParams).
    size_t acknowledgements() const;
    /// Waits until at least n requests have arrived.
    bool waitRequests(size_t n, int timeoutMs) const;
    /// Datagrams sent so far.
    size_t sent() const;

    // The terminal's own codec, public for the peer tests.
    static std::string frame(char protocol, int type, const std::string& terminalId, const std::string& body);
    static std::string body(const Fields& fields, const Fields& subFields);
    static bool parseBody(const std::string& body, Fields& fields, Fields& subFields);
    static std::optional<std::string> base64Decode(const std::string& text);
    static std::optional<std::string> gunzip(const std::string& data);

private:
    struct Outgoing
    {
        int64_t dueMs = 0;
        uint64_t seq = 0;
        int socket = -1; ///< -1: the side-channel connection of generation `conn`
        std::string to;
        uint16_t port = 0;
        std::string bytes;
        uint64_t conn = 0;
        char channel = 0;
        bool logFrame = false; ///< a side-channel frame: logged with `body` once written
        Bytes body;
        std::string note;
    };

    void run();
    void handle(int socket, uint16_t localPort, const std::string& data, const std::string& from, uint16_t fromPort);
    std::vector<Datagram> defaultAnswer(const Request& req, bool nProtocol);
    void sendDue();
    void acceptHost();
    void readHost();
    void handleFrame(const Bytes& body);
    void queueFrame(const Bytes& body, int delayMs, const std::string& note = {}); // under m_mutex
    void queueRaw(const Bytes& bytes, int delayMs, const std::string& note); // under m_mutex
    void closeHost(); // under m_mutex
    void logFrameLocked(bool fromHost, const Bytes& body, const std::string& note);
    void wake();

    const Config m_config;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cond;
    std::string m_error;
    int m_bSocket = -1;
    int m_nSocket = -1;
    int m_foreignSocket = -1;
    int m_wake[2] = {-1, -1};
    bool m_stop = false;
    bool m_silentB = false;
    bool m_silentN = false;
    bool m_silentS = false;
    bool m_tapMode = false;
    bool m_presentPending = false;
    std::string m_version;
    std::string m_terminalId;
    std::shared_ptr<ReaderCore> m_core;
    MonetSideChannel m_side;
    std::optional<Bytes> m_placedKind;
    int m_listen = -1;
    uint16_t m_sidePort = 0;
    int m_host = -1;
    uint64_t m_hostGen = 0;
    Bytes m_rx;
    std::deque<SideFault> m_sideFaults;
    std::deque<SideFrame> m_frames;
    std::deque<std::pair<char, std::string>> m_sentDatagrams;
    Tap m_tap;
    std::deque<Fault> m_faults;
    std::map<int, std::deque<std::vector<Datagram>>> m_scripts;
    std::vector<Request> m_requests;
    std::vector<std::string> m_trips;
    size_t m_acks = 0;
    size_t m_sent = 0;
    uint64_t m_seq = 0;
    std::vector<Outgoing> m_outgoing;
    std::thread m_thread;
};

} // namespace Sim
