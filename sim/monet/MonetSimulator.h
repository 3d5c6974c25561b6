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
// Written from the terminal's wire description alone; it shares no code with the host.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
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

    /// The datagrams of the next request of the command (queued: one entry per request).
    /// An empty list drops that request's answer.
    void script(int command, std::vector<Datagram> answer);
    void clearScripts();
    void setSilent(bool silent);
    void armFault(Fault fault);
    /// The card data of the last tap; an empty text leaves its field out.
    void setTap(const Tap& tap);
    void setTapMode(bool on);
    bool tapMode() const;

    std::vector<Request> requests() const;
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
        int64_t dueMs;
        uint64_t seq;
        int socket;
        std::string to;
        uint16_t port;
        std::string bytes;
    };

    void run();
    void handle(int socket, uint16_t localPort, const std::string& data, const std::string& from, uint16_t fromPort);
    std::vector<Datagram> defaultAnswer(const Request& req, bool nProtocol);
    void sendDue();

    const Config m_config;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cond;
    std::string m_error;
    int m_bSocket = -1;
    int m_nSocket = -1;
    int m_foreignSocket = -1;
    int m_wake[2] = {-1, -1};
    bool m_stop = false;
    bool m_silent = false;
    bool m_tapMode = false;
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
