// The Monet terminal simulator's side channel, driven over a real TCP connection by a client
// with its own framing: the command set over card and SAM models, the notifications, the
// faults, the control commands and the monetsim program.
#include "String.h"
#include "sim/monet/MonetControl.h"
#include "sim/monet/MonetSideChannel.h"
#include "sim/monet/MonetSimulator.h"
#include "sim/twn4/ModelFactory.h"
#include "sim/twn4/SimpleCard.h"
#include "support/Process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
using Sim::MonetSideChannel;
using Sim::MonetSimulator;

namespace {

Bytes hex(const std::string& s) { return String::fromHex(s); }
std::string hexOf(const Bytes& b) { return String::toHex(b); }

// The type matters because UDP and TCP have separate port spaces: a number free for SOCK_DGRAM may
// be taken for SOCK_STREAM. Port 0 in sa makes the kernel choose.
uint16_t freePort(int type)
{
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("no free port");
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// The host's end of the side channel: length-prefixed frames on a plain socket.
class Host {
public:
    Host(const std::string& address, uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            throw std::runtime_error("cannot connect to the side channel");
    }
    ~Host() { ::close(m_fd); }

    void send(const Bytes& body)
    {
        // The length is two bytes, high byte first, and does not count itself: the body 0C0301
        // goes out as 00030C0301. An empty body becomes 0000.
        Bytes frame{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
        frame.insert(frame.end(), body.begin(), body.end());
        sendRaw(frame);
    }
    // ASSERT_EQ returns from the function it stands in, which must be void. After a failure here
    // the caller runs on, with the failure recorded.
    void sendRaw(const Bytes& bytes) { ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }

    // Up to n bytes, waiting at most timeoutMs for them all.
    Bytes read(size_t n, int timeoutMs)
    {
        Bytes out;
        // One deadline covers all the reads, so bytes that trickle in cannot stretch the wait.
        // What has arrived by then is returned, and callers compare the size with n to see a
        // timeout or a closed connection.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            uint8_t buf[512];
            // Asks for no more than is still missing, so the start of the next frame stays in the
            // socket for the next call.
            const ssize_t r = ::recv(m_fd, buf, std::min(n - out.size(), sizeof buf), 0);
            if (r <= 0)
                break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    // One frame's body; nothing when no whole frame came in time.
    std::optional<Bytes> frame(int timeoutMs = 3000)
    {
        // The timeout is applied to the length and to the body separately, so a call can take up
        // to twice timeoutMs. Bytes read before a timeout are gone; after half a frame the
        // connection is out of step and of no more use to frame().
        const Bytes len = read(2, timeoutMs);
        if (len.size() < 2)
            return std::nullopt;
        const size_t n = (size_t(len[0]) << 8) | len[1];
        // A length of 0 gives an empty body, not nullopt: read(0) returns at once and the size
        // check passes.
        Bytes body = read(n, timeoutMs);
        if (body.size() < n)
            return std::nullopt;
        return body;
    }

    std::string exchange(const std::string& request)
    {
        send(hex(request));
        const auto body = frame();
        return body ? hexOf(*body) : "<none>";
    }

private:
    int m_fd = -1;
};

// A started simulator with a host already connected. host is declared after sim and so destroyed
// first: the client socket closes before the simulator goes.
struct Terminal
{
    MonetSimulator::Config config;
    std::unique_ptr<MonetSimulator> sim;
    std::unique_ptr<Host> host;

    Terminal()
    {
        // The two UDP ports are chosen here, while the TCP port is asked from the simulator after
        // start().
        config.bPort = freePort(SOCK_DGRAM);
        config.nPort = freePort(SOCK_DGRAM);
        sim = std::make_unique<MonetSimulator>(config);
        if (!sim->start())
            throw std::runtime_error("simulator: " + sim->error());
        host = std::make_unique<Host>(config.address, sim->sidePort());
        // connect() can succeed before the simulator has accepted the connection. Waiting here
        // lets a test send notifications at once without losing them to a host not yet known.
        if (!sim->waitConnected(3000))
            throw std::runtime_error("the host did not connect");
    }

    // Turns the factory's null result into an exception with its error text, so a mistake in an
    // image ends the test at once instead of placing a null card.
    std::shared_ptr<Sim::CardModel> card(const std::string& image)
    {
        std::string error;
        auto c = Sim::ModelFactory::card(image, error);
        if (!c)
            throw std::runtime_error(error);
        return c;
    }
    std::shared_ptr<Sim::SamModel> sam(const std::string& image)
    {
        std::string error;
        auto s = Sim::ModelFactory::sam(image, error);
        if (!s)
            throw std::runtime_error(error);
        return s;
    }

    // A B-protocol request to the terminal, as a host sends it.
    void sendB(const std::string& command)
    {
        // The command travels in the T field of the body. The datagram is sent without reading an
        // answer, so a test has to look for the effect elsewhere, such as a frame on the side
        // channel.
        const std::string d = MonetSimulator::frame('B', 1, config.terminalId, MonetSimulator::body({{'T', command}}, {}));
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(config.bPort);
        ::inet_pton(AF_INET, config.address.c_str(), &to.sin_addr);
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
    }
};

// File 1 holds at most two records of 80 bytes. Application 1 is selected with the bytes 010000,
// as DESFire sends numbers low byte first.
const char* const DesfireImage = R"({"kind":"desfire","uid":"04A1B2C3D4E5F6","applications":[{"aid":1,
    "files":[{"no":1,"type":"linear","recordSize":80,"maxRecords":2}]}]})";

// ---- The terminal's own codecs

TEST(MonetSideChannel, CrcAAndAtrCheckByteFollowThePublishedForms)
{
    // ISO/IEC 14443-3 annex values.
    EXPECT_EQ(MonetSideChannel::crcA(hex("0000")), 0x1EA0);
    // The result is a number, not the order of transmission: ISO/IEC 14443 sends the low byte
    // first, so 0xCF26 travels as 26 CF.
    EXPECT_EQ(MonetSideChannel::crcA(hex("1234")), 0xCF26);

    // check is the index of the TCK byte, or nothing when the ATR has none or ends too early. In
    // 3B80800101 the T0 byte 80 announces TD1; TD1 = 80 is T=0 and announces TD2; TD2 = 01 is T=1
    // and ends the chain. There are no historical bytes, so TCK is at index 4. 3B72180000 is cut
    // short because T0 = 72 promises two historical bytes.
    const struct {
        const char* atr;
        std::optional<size_t> check;
    } cases[] = {
        {"3BDF18FF81F1FE43003F03834D494641524520506C75732053414D3B", 27}, // T=1, TCK last
        {"3B72180000AADD", std::nullopt},                               // T=0, no TCK
        {"3B72180000", std::nullopt},                                     // T=0, cut short
        {"3B80800101", 4},                                                // TD1 T=0, TD2 T=1
        {"3B8080", std::nullopt},                                         // TD2 missing
        {"3B", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.atr);
        EXPECT_EQ(MonetSideChannel::atrCheckByte(hex(c.atr)), c.check);
    }
}

// ---- Commands over the connection

TEST(MonetSimSideChannel, AnswersEveryCommandWithItsCodeAndAStatus)
{
    Terminal t;
    // Core slot 2 stays empty on purpose: the host knows it as slot 3, and the cases for an empty
    // slot need it.
    t.sim->core()->insertSam(0, t.sam(R"({"kind":"mifaresam","variant":"av2"})"));
    t.sim->core()->insertSam(1, t.sam(R"({"kind":"zqsam"})"));
    t.sim->core()->insertSam(3, t.sam(R"({"kind":"mifaresam","variant":"av3"})"));
    t.sim->setTapMode(true);
    t.sim->placeCard(t.card(DesfireImage));
    // The notice of the placed card has to be read here, or the first exchange below would take it
    // for its answer.
    ASSERT_EQ(hexOf(t.host->frame().value_or(Bytes{})).substr(0, 2), "38");

    const std::string av2Atr = "3BDF18FF81F1FE43003F03834D494641524520506C75732053414D"; // without TCK 3B
    // An answer begins with the request's code with its high bit set, then a status: 0C gives 8C,
    // and both 7F and FF give FF. The cases share one terminal and depend on their order. 6101
    // powers the first SAM off, so the same APDU that needs a powered SAM gets status 04 right
    // after it. In the 31 requests each AID has 01 and a length in front; 0105A9C0 announces five
    // bytes but brings two and is refused.
    const struct {
        const char* request;
        std::string answer; // "...X" : starts with X
    } cases[] = {
        {"0099", "800099"},
        {"0803", "8800"},
        {"0C03", "8C00"},
        {"0C", "8C02"},
        {"0C0301", "8C02"},
        {"4001", "C000"},
        {"5500000000", "D500"},
        {"3001020304", "B000"},
        {"30", "B002"},
        {"3101020304" "0103A9C002" "0103A9C004", "B1000000"},
        {"3101020304" "0105A9C0", "B102"},
        {"3101020305", "B102"},
        {"7F", "FF01"},
        {"FF", "FF01"},
        // SAM slots 1 to 4 are core slots 0 to 3.
        {"6301" "0101011A020196", "E300"},
        {"6305" "0101011A020196", "E302"},
        {"6301" "0101011A0201", "E302"},
        {"6301", "E302"},
        {"6001", "E000" + av2Atr},
        {"6002", "E0003B72180000AADD"},
        {"6003", "E004"},
        {"6004", "E0003BDF18FF81F1FE43003F07834D49464152452053414D2041563330"}, // "MIFARE SAM AV30"
        {"6000", "E002"},
        {"6202" "80CA000000", "E205"},   // T=0 SAM: no pass-through
        {"6203" "8060000000", "E204"},   // empty slot
        {"6201" "80", "E202"},           // APDU too short
        {"6201" "80600000" "0201", "E202"}, // Lc past the end
        {"6101", "E100"},
        {"6201" "8060000000", "E204"},   // powered off now
        // Card pass-through: DESFire native commands in their ISO wrapping.
        {"41" "905A000003010000" "00", "C1009100"},
        {"41" "9020000000", "C100911C"},
        {"41" "9160000000", "C1006E00"},
        {"41" "9060010000", "C1006A86"},
        {"41" "90600000", "C1006700"},
        {"41" "906000000100", "C1006700"},
        {"41" "90600000000A", "C1006700"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(t.host->exchange(c.request), c.answer);
    }
    // Without their check bytes both MIFARE SAM ATRs end in the SAM's name.
    EXPECT_EQ(av2Atr.substr(av2Atr.size() - 30), hexOf(Bytes{'M', 'I', 'F', 'A', 'R', 'E', ' ', 'P', 'l', 'u', 's', ' ', 'S', 'A', 'M'}));

    // A T=1 SAM answers its APDUs with data, SW1, SW2.
    ASSERT_EQ(t.host->exchange("6001").substr(0, 4), "E000");
    // The first SAM was powered off in the table, so 6001 had to come again before this APDU. E200
    // in front and 9000 at the end make 8 hex characters; a longer answer proves that data lies
    // between them.
    const std::string version = t.host->exchange("6201" "8060000000");
    EXPECT_EQ(version.substr(0, 4), "E200");
    EXPECT_EQ(version.substr(version.size() - 4), "9000");
    EXPECT_GT(version.size(), 8u);

    // These values come from the requests that were accepted. The two malformed 31 requests came
    // after the good one and must have left its AID list alone.
    const auto s = t.sim->side().settings();
    EXPECT_EQ(s.aids, (std::vector<std::string>{"A9C002", "A9C004"}));
    EXPECT_EQ(s.leds, 3);
    EXPECT_EQ(s.uiConfig, 3);
    EXPECT_EQ(s.passThrough, 1);
    EXPECT_EQ(hexOf(s.passBackTimeout), "00000000");
    // The key is the host's slot number, 1, not core slot 0.
    EXPECT_EQ(hexOf(s.samClock.at(1)), "0101011A020196");

    // The refused T=0 pass-through is in the log.
    bool noted = false;
    for (const auto& f : t.sim->sideFrames())
        noted |= f.fromHost && f.note.find("T=0 SAM in slot 2 refused") != std::string::npos;
    EXPECT_TRUE(noted);

    // The AID results the terminal gives can be chosen.
    t.sim->side().setAidResults(hex("0005"));
    EXPECT_EQ(t.host->exchange("3101020304" "0103A9C002" "0103A9C004"), "B1000005");
    // Chosen results go out as they are and are not fitted to the number of AIDs: two AIDs with
    // the one byte 00 give B10000. In the table above, with nothing chosen, the same request got
    // one 00 per AID, B1000000.
    t.sim->side().setAidResults(hex("00"));
    EXPECT_EQ(t.host->exchange("3101020304" "0103A9C002" "0103A9C004"), "B10000");

    // NonEMVcardOver ends the loan: the card no longer answers until it is found again.
    EXPECT_EQ(t.host->exchange("3902"), "B900");
    // Status 03 stands for no card, although the card was not taken away. The same APDU got
    // C100911C while the card was on loan.
    EXPECT_EQ(t.host->exchange("41" "9020000000"), "C103");
    EXPECT_EQ(t.sim->side().settings().nonEmvCardOverCount, 1);
}

TEST(MonetSimSideChannel, CarriesALongRecordWriteAsTheCardsOwnChainedWrite)
{
    Terminal t;
    t.sim->setTapMode(true);
    t.sim->placeCard(t.card(DesfireImage));
    ASSERT_TRUE(t.host->frame());
    ASSERT_EQ(t.host->exchange("41" "905A000003010000" "00"), "C1009100");
    // Drops the selection from the log, so that the entries counted below belong to the write and
    // its commit.
    t.sim->core()->clearLog();

    // The bytes run from 01 to 49 hex without repeating, so a part that is lost, doubled or
    // shifted at the seam of the two frames shows when the record is read back.
    Bytes record(73);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i + 1);
    // 8B: file 1, offset 0, length 73, the data: 80 bytes behind the header.
    Bytes payload = hex("01" "000000" "490000");
    payload.insert(payload.end(), record.begin(), record.end());
    Bytes request = hex("41" "908B0000");
    // Lc is one byte: 7 bytes of header and 73 of data make 80, or 0x50.
    request.push_back(static_cast<uint8_t>(payload.size()));
    request.insert(request.end(), payload.begin(), payload.end());
    // The closing Le byte must be there and must be 00. The test above shows 6700 for a command
    // without it and for one that ends in 0A.
    request.push_back(0x00);
    EXPECT_EQ(t.host->exchange(hexOf(request)), "C1009100");
    EXPECT_EQ(t.host->exchange("41" "90C7000000"), "C1009100");

    // The card got a 60-byte 3B frame and the rest after AF.
    const auto log = t.sim->core()->log();
    // Two entries for the write and one for the commit.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].request.size(), 60u);
    EXPECT_EQ(log[0].request[0], 0x3B);
    EXPECT_EQ(hexOf(log[0].answer), "AF");
    // The first frame holds the command byte and 59 of the 80 bytes. The other 21 follow behind
    // AF, which makes 22.
    EXPECT_EQ(log[1].request.size(), 1u + 80 - 59);
    EXPECT_EQ(log[1].request[0], 0xAF);

    // A 3B with 55 data bytes goes to the card in one frame; then commit and read both back.
    Bytes small = hex("41" "903B0000" "37" "01" "000000" "300000");
    small.insert(small.end(), 48, 0xEE);
    small.push_back(0x00);
    EXPECT_EQ(t.host->exchange(hexOf(small)), "C1009100");
    EXPECT_EQ(t.host->exchange("41" "90C7000000"), "C1009100");
    // Asks for two records from offset 0. Their 160 bytes do not fit into one card frame, so the
    // card answers 91AF until the last part.
    std::string read = t.host->exchange("41" "90BB000007" "01" "000000" "020000" "00");
    // Cuts off C100 in front and the card's status at the end, four hex characters each, and keeps
    // the data.
    std::string all = read.substr(4, read.size() - 8);
    // 91AF means that more data waits, and 90AF fetches it. The limit of four rounds ends the loop
    // even if the card kept saying so; the check for 9100 below then fails.
    for (int i = 0; i < 4 && read.substr(read.size() - 4) == "91AF"; ++i) {
        read = t.host->exchange("41" "90AF000000");
        all += read.substr(4, read.size() - 8);
    }
    ASSERT_EQ(read.substr(read.size() - 4), "9100");
    ASSERT_EQ(all.size(), 2u * 2 * 80);
    // The records come oldest first. The second starts at byte 80, hex character 160, because a
    // record takes its full size even when less was written. The unwritten rest of each is not
    // compared.
    EXPECT_EQ(all.substr(0, 2 * 73), hexOf(record));
    EXPECT_EQ(all.substr(2 * 80, 2 * 48), std::string(2 * 48, 'E'));
}

TEST(MonetSimSideChannel, AddsAndTakesOffTheCrcAOfIso14443Frames)
{
    Terminal t;
    t.sim->setTapMode(true);
    t.sim->placeCard(t.card(R"({"kind":"ultralight-c","uid":"04112233445566"})"));
    ASSERT_TRUE(t.host->frame());

    // The third byte after 4F is the mode, and the next two count the bits of the frame: 0010 is
    // 16 bits for the two bytes 3004. The answer has the same form, with 0080 for 128 bits: 16
    // bytes of data, without the CRC_A. A page write (A2) is answered by 4 bits, 0A, the card's
    // acknowledge, which carries no CRC_A; that exchange uses mode 5.
    const std::string read = t.host->exchange("4F" "001E07" "0010" "3004");
    ASSERT_EQ(read.size(), 2u * (2 + 2 + 16));
    EXPECT_EQ(read.substr(0, 8), "CF000080");
    // The page written is read back.
    EXPECT_EQ(t.host->exchange("4F" "001E05" "0030" "A205" "CAFEBABE"), "CF0000040A");
    // The read starts at page 5, so the four bytes just written come first, behind the 8 hex
    // characters of CF000080.
    const std::string again = t.host->exchange("4F" "001E07" "0010" "3005");
    EXPECT_EQ(again.substr(8, 8), "CAFEBABE");

    const struct {
        const char* request;
        const char* answer;
    } refused[] = {
        {"4F001E070018" "3004", "CF02"}, // bit count not the frame's
        {"4F001E060010" "3004", "CF02"}, // mode neither 5 nor 7
        {"4F001E07", "CF02"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(t.host->exchange(c.request), c.answer);
    }
    // The card's log shows the CRC_A the terminal added.
    const auto log = t.sim->core()->log();
    ASSERT_FALSE(log.empty());
    // The host sent 3004 alone. The CRC_A follows it low byte first, so 26 EE is the number
    // 0xEE26.
    EXPECT_EQ(hexOf(log.front().request), "3004" + hexOf({0x26, 0xEE}));

    // A card answer with a broken CRC_A is the terminal's error; no card is status 03.
    Sim::ReaderCore::Fault flip;
    flip.kind = Sim::ReaderCore::Fault::Kind::FlipBit;
    flip.medium = Sim::ReaderCore::Medium::Card;
    // Bit 136 lies in byte 17. The answer has 16 data bytes, 0 to 15, and the CRC_A in bytes 16
    // and 17, so the data stays intact and the check alone fails.
    flip.value = 8 * 17;
    t.sim->core()->injectFault(flip);
    EXPECT_EQ(t.host->exchange("4F" "001E07" "0010" "3004"), "CF06");
    t.sim->core()->removeCard();
    EXPECT_EQ(t.host->exchange("4F" "001E07" "0010" "3004"), "CF03");
}

// ---- Notifications

TEST(MonetSimSideChannel, ReportsCardsAndTapsAsNotifications)
{
    Terminal t;
    // A frame is 38, four zero bytes, then UID, ATQA and ATS, each behind its length, and three
    // bytes of kind. The ATQA is sent low byte first: 0344 becomes 4403. The ATS loses its own
    // length byte: 037577 becomes 02 7577. Without a given kind the simulator derives it from the
    // card; the last case gives 050505, which replaces the 000101 of the same card in the first.
    const struct {
        const char* image;
        std::optional<std::string> kind;
        const char* frame;
    } cards[] = {
        {R"({"kind":"desfire","uid":"04A1B2C3D4E5F6"})", std::nullopt,
         "38" "00000000" "07" "04A1B2C3D4E5F6" "02" "4403" "05" "7577810280" "000101"},
        {R"({"kind":"ultralight-c","uid":"04112233445566"})", std::nullopt,
         "38" "00000000" "07" "04112233445566" "02" "4400" "00" "000140"},
        {R"({"kind":"simple","uid":"01020304","atqa":"0000","sak":"00","ats":"","twn4Type":"81"})", std::nullopt,
         "38" "00000000" "04" "01020304" "02" "0000" "00" "02010B"},
        {R"({"kind":"simple","uid":"01020304","atqa":"0344","sak":"20","ats":"037577"})", std::nullopt,
         "38" "00000000" "04" "01020304" "02" "4403" "02" "7577" "000101"},
        {R"({"kind":"desfire","uid":"04A1B2C3D4E5F6"})", "050505",
         "38" "00000000" "07" "04A1B2C3D4E5F6" "02" "4403" "05" "7577810280" "050505"},
    };
    t.sim->setTapMode(true);
    for (const auto& c : cards) {
        SCOPED_TRACE(c.image);
        std::string error;
        auto card = Sim::ModelFactory::card(c.image, error);
        ASSERT_TRUE(card) << error;
        t.sim->placeCard(card, c.kind ? std::optional<Bytes>(hex(*c.kind)) : std::nullopt);
        const auto frame = t.host->frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(hexOf(*frame), c.frame);
    }

    // Out of tap mode a placed card stays unreported until tap mode starts.
    t.sim->setTapMode(false);
    // The UID ends in F7, not F6, so this card's frame cannot be confused with that of a card
    // placed before.
    t.sim->placeCard(t.card(R"({"kind":"desfire","uid":"04A1B2C3D4E5F7"})"));
    EXPECT_FALSE(t.host->frame(300));
    // The command 85 on the B channel starts tap mode, and the card that has been waiting is
    // reported then.
    t.sendB("85");
    const auto found = t.host->frame();
    ASSERT_TRUE(found);
    // 26 hex characters are 13 bytes: the code, four zeros, the UID's length and its seven bytes.
    EXPECT_EQ(hexOf(*found).substr(0, 26), "3800000000" "0704A1B2C3D4E5F7");
    EXPECT_EQ(t.host->exchange("41" "9020000000"), "C100911C");

    // EMV taps: EMVcardDetected, then the chosen second frame.
    const struct {
        // The token and two numbers make up the default second frame: 53, status 00, the two
        // numbers, the token's length and the token. An empty token with 1 and 0xFF gives
        // 530001FF00. The Then value replaces that frame: DisplayState with 6 sends 0306, Nothing
        // leaves the 50 alone, and Frame sends the given bytes.
        MonetSimulator::EmvTap tap;
        std::vector<std::string> frames;
    } taps[] = {
        {{hex("01020304"), 0, 0}, {"50", "530000000401020304"}},
        {{{}, 1, 0xFF}, {"50", "530001FF00"}},
        {{hex("AA"), 0, 0, "", "", "", MonetSimulator::EmvTap::Then::DisplayState, 6}, {"50", "0306"}},
        {{{}, 0, 0, "", "", "", MonetSimulator::EmvTap::Then::Nothing}, {"50"}},
        {{{}, 0, 0, "", "", "", MonetSimulator::EmvTap::Then::Frame, 0, hex("5200")}, {"50", "5200"}},
    };
    for (const auto& c : taps) {
        SCOPED_TRACE(c.frames.back());
        ASSERT_TRUE(t.sim->tapEmv(c.tap));
        for (const auto& expected : c.frames) {
            const auto frame = t.host->frame();
            ASSERT_TRUE(frame);
            EXPECT_EQ(hexOf(*frame), expected);
        }
        // A frame too many is caught here, in the case that caused it, instead of upsetting the
        // next one.
        EXPECT_FALSE(t.host->frame(100));
    }
    // Any frame goes out as given, after its delay.
    ASSERT_TRUE(t.sim->notify(hex("0102"), 100));
    EXPECT_EQ(hexOf(t.host->frame().value_or(Bytes{})), "0102");
}

// ---- Faults

TEST(MonetSimSideChannel, FaultsShapeTheNextAnswer)
{
    using Kind = MonetSimulator::SideFault::Kind;
    // Without a value, Status answers 56. MissingStatus leaves just the answer code, and Plain
    // gives 0099, with neither the high bit nor a status. NotifyFirst puts a frame before the true
    // answer, 0302 unless another is given.
    const struct {
        MonetSimulator::SideFault fault;
        const char* request;
        std::vector<std::string> frames;
    } cases[] = {
        {{Kind::Status}, "0C03", {"8C56"}},
        {{Kind::Status, 0x12}, "0C03", {"8C12"}},
        {{Kind::MissingStatus}, "0099", {"80"}},
        {{Kind::Plain}, "0099", {"0099"}},
        {{Kind::NotifyFirst}, "0C03", {"0302", "8C00"}},
        {{Kind::NotifyFirst, 0, hex("530000000401020304")}, "0C03", {"530000000401020304", "8C00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request + std::string(" ") + MonetSimulator::sideFaultName(c.fault.kind));
        // A new terminal for each case, so that no fault or unread frame is carried over.
        Terminal t;
        t.sim->armSideFault(c.fault);
        // exchange() would read a single frame, but NotifyFirst produces two, so sending and
        // reading are separate here.
        t.host->send(hex(c.request));
        for (const auto& expected : c.frames)
            EXPECT_EQ(hexOf(t.host->frame().value_or(hex("EEEE"))), expected);
        // Used up: the next answer is whole.
        EXPECT_EQ(t.host->exchange("0099"), "800099");
    }
}

TEST(MonetSimSideChannel, CutsBodiesSendsStaleFramesAndFallsSilent)
{
    using Kind = MonetSimulator::SideFault::Kind;
    Terminal t;
    // A short body: the length announces three bytes, two come; the third follows later.
    t.sim->armSideFault({Kind::ShortBody, 1, {}, 300});
    t.host->send(hex("0099"));
    // The value 1 holds back one byte for 300 ms. This read gives up after 150 ms, and so sees the
    // length 0003 and two bytes of the body before the third arrives.
    EXPECT_EQ(hexOf(t.host->read(5, 150)), "00038000");
    EXPECT_EQ(hexOf(t.host->read(1, 2000)), "99");
    // Never: the rest does not come at all.
    t.sim->armSideFault({Kind::ShortBody, 2});
    t.host->send(hex("0099"));
    // Two of the three bytes are held back, and without a delay they do not follow. This leaves
    // the connection in the middle of a frame, so the test goes on with a second terminal.
    EXPECT_EQ(hexOf(t.host->read(5, 300)), "000380");

    Terminal u;
    // Stale frames wait on the connection before any request.
    u.sim->armSideFault({Kind::Stale, 2});
    // No request has been sent: arming the fault is enough to send the two frames.
    EXPECT_EQ(hexOf(u.host->frame().value_or(Bytes{})), "8C01");
    EXPECT_EQ(hexOf(u.host->frame().value_or(Bytes{})), "8C01");
    EXPECT_FALSE(u.host->frame(100));

    // A silent side channel takes requests and carries them out without answering.
    u.sim->setSilent(MonetSimulator::Channel::S, true);
    u.host->send(hex("0C05"));
    EXPECT_FALSE(u.host->frame(300));
    // The wait for a frame just before also gives the simulator time to carry the request out,
    // since no answer tells when it is done.
    EXPECT_EQ(u.sim->side().settings().leds, 5);
    u.sim->setSilent(MonetSimulator::Channel::S, false);
    // The answer withheld for 0C05 must not turn up late; it would be read here in place of the
    // echo.
    EXPECT_EQ(u.host->exchange("0099"), "800099");
    EXPECT_FALSE(u.sim->silent(MonetSimulator::Channel::B));

    // An empty frame gets no answer; a new connection replaces the old one, which is closed.
    u.host->send({});
    EXPECT_FALSE(u.host->frame(200));
    Host second(u.config.address, u.sim->sidePort());
    EXPECT_EQ(second.exchange("0099"), "800099");
    EXPECT_TRUE(u.host->read(1, 1000).empty());
}

// ---- Control commands

std::string send(Sim::MonetControl& ctl, const json& j) { return ctl.handle(j.dump()); }

// parse() throws on text that is not JSON, so a malformed reply fails the test as well.
json reply(Sim::MonetControl& ctl, const json& j) { return json::parse(ctl.handle(j.dump())); }

TEST(MonetSimControl, DrivesTheTerminalAndReportsItsState)
{
    Terminal t;
    // The control wants a shared_ptr, but the simulator belongs to t. The empty deleter keeps it
    // from being deleted twice. ctl is declared after t and so goes before it.
    auto sim = std::shared_ptr<MonetSimulator>(t.sim.get(), [](MonetSimulator*) {});
    Sim::MonetControl ctl(sim);

    // Reader commands for slots 0 to 3 go to the core.
    EXPECT_TRUE(reply(ctl, {{"cmd", "insertSam"}, {"slot", 3}, {"sam", {{"kind", "zqsam"}}}})["ok"]);
    EXPECT_FALSE(reply(ctl, {{"cmd", "insertSam"}, {"slot", 4}, {"sam", {{"kind", "zqsam"}}}})["ok"]);
    EXPECT_EQ(t.host->exchange("6004"), "E0003B72180000AADD");

    // place reports the card in tap mode.
    EXPECT_TRUE(reply(ctl, {{"cmd", "set"}, {"tapMode", true}, {"latency", 0}})["ok"]);
    EXPECT_TRUE(reply(ctl, {{"cmd", "place"}, {"card", {{"kind", "desfire"}, {"uid", "04A1B2C3D4E5F6"}}}, {"kind", "020401"}})["ok"]);
    // Skips 22 bytes, 44 hex characters: the code, 4 zeros, 1 + 7 for the UID, 1 + 2 for the ATQA
    // and 1 + 5 for the ATS. What is left is the kind.
    EXPECT_EQ(hexOf(t.host->frame().value_or(Bytes{})).substr(44), "020401");
    EXPECT_FALSE(reply(ctl, {{"cmd", "place"}, {"card", {{"kind", "desfire"}}}, {"kind", "0204"}})["ok"]);

    // tapEmv and notify.
    EXPECT_TRUE(reply(ctl, {{"cmd", "tapEmv"}, {"token", "0A0B"}, {"a", 0}, {"b", 244}, {"pan", "400000******0002"}})["ok"]);
    EXPECT_EQ(hexOf(t.host->frame().value_or(Bytes{})), "50");
    // 244 is F4, and the token's length 02 stands before 0A0B.
    EXPECT_EQ(hexOf(t.host->frame().value_or(Bytes{})), "530000F4020A0B");
    EXPECT_TRUE(reply(ctl, {{"cmd", "tapEmv"}, {"then", "displayState"}, {"state", 9}})["ok"]);
    EXPECT_EQ(hexOf(t.host->frame().value_or(Bytes{})), "50");
    EXPECT_EQ(hexOf(t.host->frame().value_or(Bytes{})), "0309");
    // A refused tap must not send anything either: a stray 50 would be read below in place of
    // 0302.
    EXPECT_FALSE(reply(ctl, {{"cmd", "tapEmv"}, {"then", "later"}})["ok"]);
    EXPECT_FALSE(reply(ctl, {{"cmd", "tapEmv"}, {"token", "XYZ"}})["ok"]);
    EXPECT_TRUE(reply(ctl, {{"cmd", "notify"}, {"frame", "0302"}})["ok"]);
    EXPECT_EQ(hexOf(t.host->frame().value_or(Bytes{})), "0302");

    // set: AID results, terminal id, version, a CallParams script.
    EXPECT_TRUE(reply(ctl, json::parse(R"({"cmd":"set","aidResults":"07","terminalId":"MT999999","version":"3.0.1",
        "callParams":[[{"type":0,"fields":{"R":"099","g":"Will reboot"}},{"delayMs":50,"fields":[["R","000"]]}]]})"))["ok"]);
    EXPECT_EQ(t.host->exchange("3101020304" "0103A9C002"), "B10007");
    // null takes the chosen results back, and the next request gets 00 for its AID again.
    EXPECT_TRUE(reply(ctl, {{"cmd", "set"}, {"aidResults", nullptr}})["ok"]);
    EXPECT_EQ(t.host->exchange("3101020304" "0103A9C003"), "B10000");
    EXPECT_EQ(t.sim->terminalId(), "MT999999");
    EXPECT_FALSE(reply(ctl, json::parse(R"({"cmd":"set","callParams":[[{"fields":{"RR":"0"}}]]})"))["ok"]);

    // Faults: the terminal's own, then the core's.
    EXPECT_TRUE(reply(ctl, {{"cmd", "fault"}, {"kind", "status"}, {"value", 0x56}})["ok"]);
    EXPECT_EQ(t.host->exchange("0C01"), "8C56");
    EXPECT_TRUE(reply(ctl, {{"cmd", "fault"}, {"kind", "notifyFirst"}, {"frame", "0301"}})["ok"]);
    // exchange() returns the first frame, here the notification; the answer itself is read on the
    // next line.
    EXPECT_EQ(t.host->exchange("0C01"), "0301");
    EXPECT_EQ(hexOf(t.host->frame().value_or(Bytes{})), "8C00");
    EXPECT_TRUE(reply(ctl, {{"cmd", "fault"}, {"kind", "stale"}, {"value", 1}})["ok"]);
    EXPECT_EQ(hexOf(t.host->frame().value_or(Bytes{})), "8C01");
    EXPECT_TRUE(reply(ctl, {{"cmd", "fault"}, {"kind", "noAnswer"}, {"medium", "card"}})["ok"]);
    // The card is still in place, but to the host a card that does not answer looks like no card:
    // status 03.
    EXPECT_EQ(t.host->exchange("41" "9020000000"), "C103");
    EXPECT_FALSE(reply(ctl, {{"cmd", "fault"}, {"kind", "meltdown"}})["ok"]);
    EXPECT_TRUE(reply(ctl, {{"cmd", "fault"}, {"kind", "short38"}})["ok"]);
    EXPECT_TRUE(reply(ctl, {{"cmd", "silent"}, {"channel", "s"}})["ok"]);
    // This request gets no answer but is carried out, which the leds value of 2 in the state below
    // shows.
    t.host->send(hex("0C02"));
    EXPECT_FALSE(t.host->frame(300));
    EXPECT_TRUE(reply(ctl, {{"cmd", "silent"}, {"channel", "s"}, {"on", false}})["ok"]);
    EXPECT_FALSE(reply(ctl, {{"cmd", "silent"}, {"channel", "x"}})["ok"]);

    const json state = reply(ctl, {{"cmd", "state"}})["state"];
    EXPECT_EQ(state["tapMode"], true);
    EXPECT_EQ(state["connected"], true);
    EXPECT_EQ(state["terminalId"], "MT999999");
    EXPECT_EQ(state["leds"], 2);
    // The AIDs came in two separate 31 requests, so a later request adds to the list and does not
    // replace it.
    EXPECT_EQ(state["aids"], json::array({"A9C002", "A9C003"}));
    EXPECT_EQ(state["silent"]["s"], false);
    EXPECT_EQ(state["reader"]["slots"][3]["kind"], "zqsam");
    EXPECT_EQ(state["lastTrip"], nullptr);

    const json log = reply(ctl, {{"cmd", "log"}});
    ASSERT_TRUE(log["ok"]);
    EXPECT_FALSE(log["frames"].empty());
    // The log starts with the oldest frame, the 6004 sent at the top of this test.
    EXPECT_EQ(log["frames"][0]["dir"], "in");
    EXPECT_EQ(log["frames"][0]["body"], "6004");
    EXPECT_FALSE(log["exchanges"].empty());
    EXPECT_TRUE(reply(ctl, {{"cmd", "clearLog"}})["ok"]);
    EXPECT_TRUE(reply(ctl, {{"cmd", "log"}})["frames"].empty());

    EXPECT_FALSE(reply(ctl, {{"cmd", "unknown"}})["ok"]);
    EXPECT_FALSE(ctl.quitRequested());
    EXPECT_TRUE(reply(ctl, {{"cmd", "quit"}})["ok"]);
    EXPECT_TRUE(ctl.quitRequested());
}

// ---- The program

std::string controlLine(const std::string& socketPath, const std::string& line)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sun_path has a fixed size. snprintf() stays within it and always ends the text with a zero
    // byte, cutting a path that is too long.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socketPath.c_str());
    // The program may still be starting and its socket may not exist yet. 100 tries with 50 ms
    // between them allow about five seconds.
    for (int i = 0; i < 100 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string out = line + "\n";
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    std::string answer;
    char c;
    // Reads up to the newline that ends an answer. If the connection closes earlier, what came so
    // far is returned, possibly nothing, and parsing that as JSON fails the caller's test.
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
        answer += c;
    ::close(fd);
    return answer;
}

TEST(MonetSimProgram, ServesBothChannelsTheLineAndTheControlSocket)
{
    namespace fs = std::filesystem;
    test::TempDir dir("monetsim");
    const std::string socketPath = dir.file("control");
    const std::string link = dir.file("line");
    const std::string scenario = dir.file("scenario.json");
    // Both commands leave a trace that is checked below: the terminal id in the state, and the SAM
    // in the ATR that 6001 returns.
    test::writeFile(scenario, R"([{"cmd":"insertSam","slot":0,"sam":{"kind":"zqsam"}},{"cmd":"set","terminalId":"MT000777"}])");
    const uint16_t b = freePort(SOCK_DGRAM), n = freePort(SOCK_DGRAM), s = freePort(SOCK_STREAM);
    test::Process program({std::string(VORN_BINARY_DIR) + "/monetsim", "--ports",
                     std::to_string(b) + "," + std::to_string(n) + "," + std::to_string(s), "--link", link,
                     "--scenario", scenario, "--control", socketPath});
    // This has to come before the Host is made: controlLine() keeps trying until the program
    // listens, while Host tries to connect once and throws.
    const json state = json::parse(controlLine(socketPath, R"({"cmd":"state"})"));
    EXPECT_EQ(state["state"]["terminalId"], "MT000777");
    EXPECT_TRUE(fs::is_symlink(link));

    Host host("127.0.0.2", s);
    EXPECT_EQ(host.exchange("6001"), "E0003B72180000AADD");
    EXPECT_EQ(json::parse(controlLine(socketPath, R"({"cmd":"notify","frame":"0306"})"))["ok"], true);
    EXPECT_EQ(hexOf(host.frame().value_or(Bytes{})), "0306");

    EXPECT_EQ(json::parse(controlLine(socketPath, R"({"cmd":"quit"})"))["ok"], true);
    EXPECT_EQ(program.wait(10000), 0);
    // The link must go when the program ends. symlink_status() looks at the link itself;
    // exists(link) would follow it and also report false for a link left behind with no target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// Exit code 2 is expected for two ports instead of three, a port above 65535, an unknown option
// and an option without its value.
TEST(MonetSimProgram, RefusesBadArguments)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--ports", "1,2"},
                                                 std::vector<std::string>{"--ports", "1,2,70000"},
                                                 std::vector<std::string>{"--bogus", "x"},
                                                 std::vector<std::string>{"--link"}}) {
        std::vector<std::string> argv{std::string(VORN_BINARY_DIR) + "/monetsim"};
        argv.insert(argv.end(), args.begin(), args.end());
        test::Process program(argv);
        EXPECT_EQ(program.wait(10000), 2) << args.front();
    }
}

} // namespace
