// The Yarus terminal simulator: its own frame and TLV code against published values and an
// independent Python host (tests/sim/t2151_peer.py) on the pty, the command set over a
// reader core, the line speed, silence on anything but a valid frame, the faults, and the
// firmware transfer through lrzsz; the yarussim program with its control commands.
#include "SerialPort.h"
#include "String.h"
#include "ZModem.h"
#include "nfc/NFCReader.h"
#include "sim/t2151/YarusSimulator.h"
#include "sim/twn4/SimpleCard.h"
#include "sim/twn4/SimpleSam.h"
#include "support/Process.h"
#include "support/Sync.h"
#include "support/YarusProgram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

using json = nlohmann::json;
using NFC::Bytes;
using Sim::T2151Wire;
using Sim::TlvElements;

// POSIX leaves this declaration to the program. Both spawn calls below pass it on, so the children
// inherit the test's environment.
extern char** environ;

namespace {

Bytes hex(const std::string& s) { return String::fromHex(s); }
// Upper case without separators, which the literal texts in the comparisons below rely on.
std::string hexOf(const Bytes& b) { return String::toHex(b); }

// ---- The wire alone

TEST(T2151Wire, CrcAndFramesGiveThePublishedValues)
{
    const std::string check = "123456789";
    // 29B1 is the well-known check value of CRC-16 with polynomial 1021 and initial value FFFF
    // over these nine digits.
    EXPECT_EQ(T2151Wire::crc(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x29B1);
    // A frame is 1A, a two byte length, the payload and two CRC bytes. The four payload bytes here
    // give the length 0004; an empty payload is still a full frame, with length 0000.
    EXPECT_EQ(hexOf(T2151Wire::frame(hex("01000107"))), "1A000401000107899F");
    EXPECT_EQ(hexOf(T2151Wire::frame({})), "1A0000483E");
}

TEST(T2151Wire, DecodesWholeElementListsOnly)
{
    struct Case {
        const char* payload;
        bool whole;
        TlvElements elements;
    };
    // An element is a tag byte, a two byte length and the value, so 01 0001 07 is tag 1 holding 7.
    // A torn list gives false but still hands out the elements before the tear: 0100010702 yields
    // tag 1. A length of zero is valid, and a repeated tag keeps both entries in order.
    const Case cases[] = {
        {"", true, {}},
        {"01000107", true, {{1, {7}}}},
        {"01000207", false, {}},
        {"0100010702", false, {{1, {7}}}},
        {"01000107" "0200", false, {{1, {7}}}},
        {"050000", true, {{5, {}}}},
        {"0200050" "0", false, {}},
        {"150002AABB" "150001CC", true, {{21, {0xAA, 0xBB}}, {21, {0xCC}}}},
    };
    for (const Case& c : cases) {
        TlvElements got;
        EXPECT_EQ(T2151Wire::decode(hex(c.payload), got), c.whole) << c.payload;
        EXPECT_EQ(got, c.elements) << c.payload;
        // Encoding can give back the input just for whole lists, since a torn tail is not among
        // the decoded elements.
        if (c.whole) {
            EXPECT_EQ(hexOf(T2151Wire::encode(got)), c.payload);
        }
    }
    // Values are unsigned and big endian: FFFE is 65534, not -2. bigEndian() goes the other way
    // with a fixed width, so 1000 in four bytes keeps its leading zeros.
    EXPECT_EQ(T2151Wire::number(hex("FFFE")), 65534u);
    EXPECT_EQ(T2151Wire::number(hex("FFFFFFFF")), 0xFFFFFFFFu);
    EXPECT_EQ(hexOf(T2151Wire::bigEndian(1000, 4)), "000003E8");
}

TEST(T2151Wire, ScanFindsFramesAndTheSendersStart)
{
    using Scan = T2151Wire::Scan;
    struct Case {
        const char* input;
        Scan::Kind kind;
        size_t begin;
        bool crcOk;
    };
    // begin marks where the bytes worth keeping start. 55AA holds nothing, so it is 2, past the
    // end; in 5572 the 72 is kept. A wrong CRC is still reported as a frame, with crcOk false.
    // 727A0D is "rz" and a carriage return, and the bytes 2A2A1842 after it open a ZMODEM hex
    // header, which turns waiting into a transfer.
    const Case cases[] = {
        {"55" "1A000401000107899F", Scan::Frame, 1, true},
        {"1A000401000107899E", Scan::Frame, 0, false},
        {"1A0004010001", Scan::Partial, 0, false},
        {"55AA", Scan::Nothing, 2, false},
        {"55" "72", Scan::Nothing, 1, false}, // a lone 'r' may start "rz"
        {"727A0D", Scan::RzWaiting, 0, false},
        {"00727A0D" "2A2A18423030", Scan::Transfer, 1, false},
    };
    for (const Case& c : cases) {
        const Scan s = T2151Wire::scan(hex(c.input));
        EXPECT_EQ(s.kind, c.kind) << c.input;
        EXPECT_EQ(s.begin, c.begin) << c.input;
        // The CRC flag is compared for complete frames alone; in the other rows it is just a
        // filler.
        if (c.kind == Scan::Frame) {
            EXPECT_EQ(s.crcOk, c.crcOk) << c.input;
        }
    }
}

TEST(T2151Terminal, TypesCardsAndReadsTheProtocolFromTheAtr)
{
    struct TypeCase {
        uint16_t atqa;
        uint8_t sak;
        int type;
    };
    // With 80 as the third argument, ATQA and SAK decide together: SAK 20 gives 256 with ATQA 0344
    // or 0304, but 1 with 0004. With 81 the result is 2 even though both are zero.
    for (const TypeCase& c : {TypeCase{0x0344, 0x20, 256}, TypeCase{0x0304, 0x20, 256}, TypeCase{0x0044, 0x00, 64},
                              TypeCase{0x0004, 0x08, 4}, TypeCase{0x0002, 0x18, 8}, TypeCase{0x0004, 0x20, 1}})
        EXPECT_EQ(Sim::T2151Terminal::tagType(c.atqa, c.sak, 0x80), c.type) << c.atqa << " " << int(c.sak);
    EXPECT_EQ(Sim::T2151Terminal::tagType(0, 0, 0x81), 2);
    // The high half of the second ATR byte tells which interface bytes follow. In 72 it is 7,
    // which announces no TD1, so T=0 applies. In DF it is D, which announces TA1, TC1 and TD1; TD1
    // is 81, whose low half selects T=1. An ATR that ends after 3B falls back to 0.
    EXPECT_EQ(Sim::T2151Terminal::atrProtocol(hex("3B7218000000AADD")), 0);
    EXPECT_EQ(Sim::T2151Terminal::atrProtocol(hex("3BDF18FF81F1FE43003F03834D494641524520506C75732053414D3B")), 1);
    EXPECT_EQ(Sim::T2151Terminal::atrProtocol(hex("3B")), 0);
}

// ---- The independent host on the pty

// The Python host as a child process: one JSON step per line in, one JSON line out.
class Peer {
public:
    explicit Peer(const std::string& device)
    {
        int in[2], out[2];
        // Close-on-exec keeps the pipe ends out of this child and of later ones such as sz. The
        // dup2 actions below clear the flag on the copies, so the host gets just its standard
        // input and output.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t a;
        ::posix_spawn_file_actions_init(&a);
        ::posix_spawn_file_actions_adddup2(&a, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&a, out[1], 1);
        const std::string script = VORN_SOURCE_DIR "/tests/sim/t2151_peer.py";
        std::vector<std::string> args{"/usr/bin/python3", script, "--device", device};
        // These pointers lead into the strings of args, so args must stay unchanged until the
        // spawn is done. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        // posix_spawn reports failure through its return value, an error number, rather than as
        // -1.
        if (::posix_spawn(&m_pid, argv[0], &a, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("spawn python3");
        ::posix_spawn_file_actions_destroy(&a);
        ::close(in[0]);
        ::close(out[1]);
        // The child's own ends were closed above. With no other writer left in this process, fgets
        // in step() sees end of file when the host dies instead of blocking for good.
        m_in = in[1];
        m_out = ::fdopen(out[0], "r");
        // Once this is answered the host has the line open.
        step({{"op", "frameof"}, {"payload", ""}});
    }
    ~Peer()
    {
        // Quit goes out first, then both pipes are closed, and waitpid comes last so that the
        // child has been told to end before this blocks on it. A failed write does not matter
        // here, as the host may be gone already.
        const std::string quit = "{\"op\":\"quit\"}\n";
        (void)!::write(m_in, quit.data(), quit.size());
        ::close(m_in);
        std::fclose(m_out);
        int status;
        ::waitpid(m_pid, &status, 0);
    }
    // Strictly one answer per request: the answer is read before the next step is written, so the
    // two sides cannot drift apart.
    json step(const json& s)
    {
        // dump() without an indent stays on one line and escapes line breaks inside strings, so
        // the added newline is the sole separator.
        const std::string line = s.dump() + "\n";
        if (::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("peer gone");
        // Room for 256 KiB in one answer. A longer line would be split by fgets and fail to parse,
        // and its rest would be taken for the next answer.
        char buf[1 << 18];
        if (!std::fgets(buf, sizeof buf, m_out))
            throw std::runtime_error("peer ended");
        return json::parse(buf);
    }
    // Sends one command frame through the host and returns its report. Tags are plain numbers and
    // values are hex text; a list of pairs rather than a map keeps the order given.
    json cmd(int code, const std::vector<std::pair<int, std::string>>& tlv = {}, int timeoutMs = 10000)
    {
        // Made an array explicitly, so a command without elements sends [] and not null.
        json t = json::array();
        for (const auto& [tag, value] : tlv)
            t.push_back({tag, value});
        return step({{"op", "cmd"}, {"code", code}, {"tlv", t}, {"timeout", timeoutMs}});
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    FILE* m_out = nullptr;
};

// Elements after tags 1 and 2 of a reply, as "tag=HEX" texts; the result in `result`.
std::vector<std::string> replyData(const json& r, int code, int& result)
{
    std::vector<std::string> out;
    // No reply carries -1, so a caller that expects some result code fails when the reply could
    // not be read.
    result = -1;
    // Problems are returned as the data text, so the caller's comparison fails and prints the
    // whole report.
    if (!r.contains("elements") || !r.at("crc").get<bool>() || !r.at("valid").get<bool>())
        return {"no valid frame: " + r.dump()};
    const json& e = r.at("elements");
    // The first element must echo the command code as two hex digits, so code 19 is looked for as
    // "13"; the second must be tag 2.
    if (e.size() < 2 || e[0] != json::array({1, String::format("%02X", code)}) || e[1][0] != 2)
        return {"not a reply to " + std::to_string(code) + ": " + r.dump()};
    // The result is hex text as well. [[1,"13"],[2,"00"],[18,"0100"]] gives result 0 and the
    // single text "18=0100".
    result = std::stoi(e[1][1].get<std::string>(), nullptr, 16);
    for (size_t i = 2; i < e.size(); ++i)
        out.push_back(std::to_string(e[i][0].get<int>()) + "=" + e[i][1].get<std::string>());
    return out;
}

// The members depend on their order. The core is built first, then the terminal on it and the
// simulator on that; destruction runs backwards, so the Python host quits while the simulator
// still exists.
class YarusSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SAMs go into slots 0 and 2 of four, one per protocol, so the tests also have the empty
        // slots 1 and 3 to ask for.
        sam0 = std::make_shared<Sim::SimpleSam>(hex("3B7218000000AADD")); // T=0
        sam2 = std::make_shared<Sim::SimpleSam>(
            hex("3BDF18FF81F1FE43003F03834D494641524520506C75732053414D3B")); // T=1
        core->insertSam(0, sam0);
        core->insertSam(2, sam2);
        ASSERT_TRUE(sim.start()) << sim.error();
        peer = std::make_unique<Peer>(sim.path());
    }
    json cmd(int code, const std::vector<std::pair<int, std::string>>& tlv = {}) { return peer->cmd(code, tlv); }

    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>(4);
    std::shared_ptr<Sim::T2151Terminal> terminal = std::make_shared<Sim::T2151Terminal>(core);
    Sim::YarusSimulator sim{terminal};
    std::shared_ptr<Sim::SimpleSam> sam0, sam2;
    std::unique_ptr<Peer> peer;
};

TEST_F(YarusSim, FramesAgreeWithThePythonHost)
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // From an empty payload up to lengths that need both length bytes: 300 is 012C.
    for (size_t n : {0u, 1u, 4u, 300u, 4000u}) {
        Bytes payload(n);
        for (auto& b : payload)
            b = static_cast<uint8_t>(rng());
        EXPECT_EQ(peer->step({{"op", "frameof"}, {"payload", hexOf(payload)}}).at("frame"),
                  hexOf(T2151Wire::frame(payload)))
            << n;
    }
}

TEST_F(YarusSim, AnswersTheCommandSet)
{
    core->placeCard(Sim::SimpleCard::desfire(hex("04010203040506")));
    // The handlers build their answer from what reached them, so the reply shows how the terminal
    // mapped its elements. Code 53 with INS CA, P3 02 and data AABB must return CA02AABB, with
    // 9100 in an element of its own.
    sam0->onTpdu = [](const NFC::Driver::TPDUHeader& h, const Bytes& data, Bytes& resp, int& sw) {
        resp = {h.ins, h.p3};
        resp.insert(resp.end(), data.begin(), data.end());
        sw = 0x9100;
        return true;
    };
    sam2->onApdu = [](const NFC::Driver::APDUHeader& h, const Bytes& data, Bytes& resp, int& sw) {
        // EE stands in when no Le was passed. Without tag 31 the reply is 60 02 EE and the data;
        // with tag 31 set to 0010 and no data it is 60 00 10.
        resp = {h.ins, static_cast<uint8_t>(h.lc), static_cast<uint8_t>(h.lePresent ? h.le : 0xEE)};
        resp.insert(resp.end(), data.begin(), data.end());
        sw = 0x9000;
        return true;
    };
    struct Case {
        int code;
        std::vector<std::pair<int, std::string>> tlv;
        int result;
        std::vector<std::string> data;
    };
    // Code 33 takes a frame that already includes its CRC_A, so it is appended here. The same two
    // bytes followed by 0000 get no card answer and end in result 1.
    const Bytes rats = Sim::CardModel::withCrcA({0x30, 0x04});
    // The rows share one terminal, so their order matters. Codes 53 and 54 work on the SAMs that
    // 49 has activated; once 50 has run for slot 0, the same 53 gives 1. Likewise 32 succeeds
    // while the card is selected and gives 1 after 18. Slot 3 is empty but exists, so 48 answers
    // "absent", while slot 4 is out of range and gives 4.
    const std::vector<Case> cases = {
        {1, {}, 0, {"3=04", "4=04", "5=" + hexOf({'1', '.', '2', '.', '3'}), "6=" + hexOf({'T', '2', '1', 'x', 'x'}),
                    "7=" + hexOf({'Y', 'a', 'r', 'u', 's'})}},
        {2, {}, 0, {"8=00", "9=00", "10=00"}},
        {3, {}, 0, {"12=00002580", "13=00"}},
        {5, {{14, "0BB8"}, {15, "0064"}}, 0, {}},
        {6, {{10, "05"}}, 0, {}},
        {9, {{21, "DEADBEEF"}}, 0, {"21=DEADBEEF"}},
        {17, {}, 0, {}},
        {19, {{16, "000003E8"}}, 0, {"18=0100", "19=04010203040506", "20=067577810280"}},
        {32, {}, 0, {}},
        {34, {{21, "5A000000"}}, 0, {"21=5A000000"}},
        {33, {{21, hexOf(rats)}}, 0, {"21=" + hexOf(rats)}},
        {33, {{21, "30040000"}}, 1, {}}, // bad CRC_A: the card stays mute
        {48, {{23, "00"}}, 0, {"32=01"}},
        {48, {{23, "03"}}, 0, {"32=00"}},
        {48, {{23, "04"}}, 4, {}},
        {49, {{23, "01"}}, 1, {}},
        {49, {{23, "00"}}, 0, {"22=3B7218000000AADD"}},
        {49, {{23, "02"}}, 0, {"22=3BDF18FF81F1FE43003F03834D494641524520506C75732053414D3B"}},
        {51, {{23, "00"}, {14, "03"}}, 0, {}},
        {52, {{23, "00"}, {21, "FF1101EF"}}, 0, {"21=FF1101EF"}},
        {53, {{23, "00"}, {25, "80"}, {26, "CA"}, {27, "01"}, {28, "02"}, {29, "02"}, {21, "AABB"}}, 0,
         {"24=9100", "21=CA02AABB"}},
        {54, {{23, "02"}, {25, "80"}, {26, "60"}, {27, "00"}, {28, "00"}, {30, "0002"}, {21, "1122"}}, 0,
         {"24=9000", "21=6002EE1122"}},
        {54, {{23, "02"}, {25, "80"}, {26, "60"}, {27, "00"}, {28, "00"}, {30, "0000"}, {31, "0010"}}, 0,
         {"24=9000", "21=600010"}},
        {50, {{23, "00"}}, 0, {}},
        {53, {{23, "00"}, {25, "80"}, {26, "CA"}, {27, "00"}, {28, "00"}, {29, "00"}}, 1, {}}, // unpowered
        {18, {}, 0, {}},
        {32, {}, 1, {}},
        {4, {{12, "00001234"}, {13, "00"}}, 4, {}},
        {8, {{16, "000003E8"}}, 0, {}},
        {0x77, {}, 3, {}},
        {7, {}, 3, {}},
    };
    for (const Case& c : cases) {
        int result;
        const auto data = replyData(cmd(c.code, c.tlv), c.code, result);
        EXPECT_EQ(result, c.result) << "code " << c.code;
        EXPECT_EQ(data, c.data) << "code " << c.code;
    }
    // Effects the replies do not show: the LED value from code 6, one beep from 5, one reboot from
    // 8 and the setting 3 that code 51 stored for slot 0.
    EXPECT_EQ(terminal->leds(), 5);
    EXPECT_EQ(terminal->beeps(), 1u);
    EXPECT_EQ(terminal->reboots(), 1u);
    EXPECT_EQ(terminal->commSetting(0), 3);
    // Refused and unknown commands count too, since they were valid frames and got an answer.
    EXPECT_EQ(sim.commands(), cases.size());
    EXPECT_EQ(terminal->log().size(), cases.size());
}

TEST_F(YarusSim, SearchTypesTheCardAndWaitsForOne)
{
    struct Case {
        std::shared_ptr<Sim::CardModel> card;
        std::string type, uid, ats;
    };
    // Tag 18 carries the card type in two bytes: 0100 is 256, 0040 is 64. A card without an ATS
    // still gets tag 20, with an empty value.
    const std::vector<Case> cases = {
        {Sim::SimpleCard::desfire(hex("04A1B2C3D4E5F6")), "0100", "04A1B2C3D4E5F6", "067577810280"},
        {Sim::SimpleCard::ultralight(hex("04112233445566")), "0040", "04112233445566", ""},
        {std::make_shared<Sim::SimpleCard>(hex("11223344"), 0x0004, 0x08), "0004", "11223344", ""},
    };
    for (const Case& c : cases) {
        core->placeCard(c.card);
        int result;
        const auto data = replyData(cmd(19, {{16, "000003E8"}}), 19, result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(data, (std::vector<std::string>{"18=" + c.type, "19=" + c.uid, "20=" + c.ats}));
    }
    // No card: the terminal searches for the time it was given, then answers 1.
    core->removeCard();
    auto t0 = testsync::SteadyClock::now();
    int result;
    // 012C is 300 ms. The check below sets a lower limit alone, as the machine's load can stretch
    // the time upwards.
    replyData(cmd(19, {{16, "0000012C"}}), 19, result);
    EXPECT_EQ(result, 1);
    EXPECT_GE(testsync::msSince(t0), 300.0);
    // A card that arrives during the search is found.
    const uint64_t before = core->counters().searches;
    std::thread arrive([&] {
        // The card is placed after at least three further searches have run, so it surely arrives
        // in the middle of the command. The 30000 ms given below leave ample time for that.
        testsync::waitUntil([&] { return core->counters().searches > before + 2; });
        core->placeCard(Sim::SimpleCard::desfire(hex("04010203040506")));
    });
    const auto data = replyData(cmd(19, {{16, "00007530"}}), 19, result);
    // Joined before the assertion below, which could otherwise leave the test with the thread
    // still joinable.
    arrive.join();
    EXPECT_EQ(result, 0);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data[0], "18=0100");
}

TEST_F(YarusSim, AnswersOnlyAtItsOwnLineSpeed)
{
    EXPECT_EQ(sim.lineSpeed(), 9600);
    // At another speed a frame is heard and not answered.
    peer->step({{"op", "baud"}, {"value", 19200}});
    peer->step({{"op", "frame"}, {"payload", "01000101"}});
    // No reply can tell that the frame arrived, so the counter is awaited. Changing the speed
    // sooner could let the frame be judged at the new one.
    ASSERT_TRUE(testsync::waitUntil([&] { return sim.wrongSpeed() == 1; }));
    peer->step({{"op", "baud"}, {"value", 9600}});
    int result;
    replyData(cmd(1), 1, result);
    EXPECT_EQ(result, 0);
    // SetConfig is answered at the old speed, then the terminal moves.
    const json r = cmd(4, {{12, "0001C200"}, {13, "00"}});
    replyData(r, 4, result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(r.at("noise"), "");
    // The answer can reach the host before the terminal has moved. Until it has, a frame at 9600
    // would still be answered and the next count would not come.
    ASSERT_TRUE(testsync::waitUntil([&] { return terminal->baudrate() == 115200; }));
    peer->step({{"op", "frame"}, {"payload", "01000101"}});
    ASSERT_TRUE(testsync::waitUntil([&] { return sim.wrongSpeed() == 2; }));
    peer->step({{"op", "baud"}, {"value", 115200}});
    const auto data = replyData(cmd(3), 3, result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(data, (std::vector<std::string>{"12=0001C200", "13=00"}));
}

TEST_F(YarusSim, StaysSilentOnAnythingButACommandFrame)
{
    // Each input is dropped whole; the next command's answer is the first thing on the line.
    const std::vector<std::string> all = {
        "0000050001",                                 // a TWN4 probe
        "1A000401000107899E",                         // CRC off by one
        hexOf(T2151Wire::frame(hex("02000500"))),     // a payload that does not parse (CRC good)
        "1A0003050000",                               // half a frame
        hexOf(T2151Wire::frame(hex("050000"))),       // no command code
    };
    for (const std::string& in : all) {
        const uint64_t dropped = sim.dropped();
        peer->step({{"op", "send"}, {"hex", in}});
        // The next command has to wait until the input is gone. The half frame still lacks its CRC
        // and would otherwise take the first bytes of the ping for it.
        ASSERT_TRUE(testsync::waitUntil([&] { return sim.dropped() > dropped; })) << in;
        const json r = cmd(9, {{21, "0102"}});
        int result;
        EXPECT_EQ(replyData(r, 9, result), std::vector<std::string>{"21=0102"}) << in;
        EXPECT_EQ(r.at("noise"), "") << in;
    }
    // The five pings, and none of the dropped inputs.
    EXPECT_EQ(sim.commands(), all.size());
}

TEST_F(YarusSim, FaultsShapeTheRepliesOfOneCommandCode)
{
    using Fault = Sim::T2151Terminal::Fault;
    // The reply to a ping of ABCD: a header of three bytes, elements of 4, 4 and 5, and two CRC
    // bytes, 18 in all. The faults below are measured against it.
    const std::string pingFrame = hexOf(T2151Wire::frame(hex("01000109" "02000100" "150002ABCD")));
    // A fault on code 9 leaves other commands alone.
    terminal->injectFault({Fault::Kind::Silence, 9});
    int result;
    replyData(cmd(1), 1, result);
    EXPECT_EQ(result, 0);

    struct Case {
        Fault fault;
        std::function<void(const json&)> check;
    };
    const std::vector<Case> cases = {
        {{Fault::Kind::Reply, 9, hex("01000109" "02000104" "0300")},
         [](const json& r) {
             EXPECT_TRUE(r.at("crc").get<bool>());
             EXPECT_FALSE(r.at("valid").get<bool>()) << "given bytes go out as they are";
             EXPECT_EQ(r.at("frame"), hexOf(T2151Wire::frame(hex("01000109" "02000104" "0300"))));
         }},
        {{Fault::Kind::BadCrc, 9},
         [&](const json& r) {
             EXPECT_FALSE(r.at("crc").get<bool>());
             // The expected frame differs from the good one in the last bit of the CRC alone.
             Bytes f = hex(pingFrame);
             f.back() ^= 1;
             EXPECT_EQ(r.at("frame"), hexOf(f));
         }},
        {{Fault::Kind::Noise, 9, hex("55AA")},
         [&](const json& r) {
             EXPECT_EQ(r.at("noise"), "55AA");
             EXPECT_EQ(r.at("frame"), pingFrame);
         }},
    };
    // The silenced ping first: carried out, nothing answered, the next answer is its own.
    peer->step({{"op", "frame"}, {"payload", "01000109" "150002ABCD"}});
    // The silent ping leaves no answer to wait for, so the log tells when it was handled. The next
    // fault must not be armed while this one may still be unused.
    ASSERT_TRUE(testsync::waitUntil([&] { return terminal->log().size() == 2; }));
    for (const Case& c : cases) {
        terminal->injectFault(c.fault);
        c.check(cmd(9, {{21, "ABCD"}}));
    }
    // Cut: the frame short by three bytes.
    terminal->injectFault({Fault::Kind::Cut, 9, {}, 3});
    // A cut frame does not parse, so the host is asked for a number of raw bytes instead: 18 - 3 =
    // 15. In the hex text three bytes are six characters.
    const json cut = peer->step({{"op", "cmd"}, {"code", 9}, {"tlv", {{21, "ABCD"}}}, {"raw", pingFrame.size() / 2 - 3}});
    EXPECT_EQ(cut.at("bytes"), pingFrame.substr(0, pingFrame.size() - 6));
    // Late: not before the given time; sticky: every time until cleared.
    terminal->injectFault({Fault::Kind::Late, 9, {}, 300, true});
    for (int i = 0; i < 2; ++i) {
        const auto t0 = testsync::SteadyClock::now();
        EXPECT_EQ(cmd(9, {{21, "ABCD"}}).at("frame"), pingFrame);
        EXPECT_GE(testsync::msSince(t0), 300.0);
    }
    // The sticky fault is still pending after shaping two replies; the earlier ones were gone
    // after one.
    EXPECT_EQ(terminal->pendingFaults(), 1u);
    terminal->clearFaults();
    EXPECT_EQ(cmd(9, {{21, "ABCD"}}).at("frame"), pingFrame);

    const auto log = terminal->log();
    // Code 1, the silenced ping, three table cases, the cut one, two late ones and the clean one
    // make nine, which puts the cut reply at index 5.
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[0].code, 1);
    EXPECT_TRUE(log[0].faults.empty());
    EXPECT_EQ(log[1].faults, std::vector<std::string>{"silence"});
    EXPECT_FALSE(log[1].answered);
    EXPECT_EQ(hexOf(log[1].reply), "01000109" "02000100" "150002ABCD") << "what the terminal would have said";
    EXPECT_EQ(log[5].faults, std::vector<std::string>{"cut"});
    // An entry keeps both sides: reply is the payload before the fault, sent is the framed bytes
    // that went out.
    EXPECT_EQ(hexOf(log[5].sent), pingFrame.substr(0, pingFrame.size() - 6));
}

TEST_F(YarusSim, SendsRawBytesAtOnce)
{
    // The two letters "rz", sent without a frame and without a command before them.
    sim.sendRaw({0x72, 0x7A});
    EXPECT_EQ(peer->step({{"op", "readraw"}, {"n", 2}}).at("bytes"), "727A");
}

// lrzsz's sender on the device side of the pty, as the host's firmware update puts it.
int sendWithSz(const std::string& device, const std::string& file)
{
    // sz speaks its protocol over standard input and output, so both are the one pty, opened for
    // reading and writing. O_NOCTTY keeps it from becoming a controlling terminal, and progress
    // messages go to /dev/null.
    posix_spawn_file_actions_t a;
    ::posix_spawn_file_actions_init(&a);
    ::posix_spawn_file_actions_addopen(&a, 0, device.c_str(), O_RDWR | O_NOCTTY, 0);
    ::posix_spawn_file_actions_adddup2(&a, 0, 1);
    ::posix_spawn_file_actions_addopen(&a, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"sz", "-b", file};
    std::vector<char*> argv;
    for (auto& s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, "sz", &a, nullptr, argv.data(), environ) != 0)
        return -1;
    ::posix_spawn_file_actions_destroy(&a);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Returns the exit code of sz, where 0 means the file was taken; -1 stands for a failed spawn
    // or an end by signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(YarusSim, ReceivesFirmwareThroughLrzszAndReportsTheResult)
{
    test::TempDir dir("yarus-fw");
    const std::string store = dir.file("store");
    ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
    sim.setStore(store);
    std::mt19937 rng(11);
    // Random bytes include the control characters that ZMODEM has to escape, so the comparison
    // below also covers the escaping.
    std::string image(40000, '\0');
    for (auto& c : image)
        c = static_cast<char>(rng());
    const std::string file = dir.file("fw.bin");
    test::writeFile(file, image);

    struct Case {
        int result, reboot;
        std::string elements;
    };
    // The reboot value becomes tag 17, and -1 leaves the tag out. Result 9 is reported although
    // the file itself arrives whole and is stored.
    const Case cases[] = {{0, 1, R"([[1,"07"],[2,"00"],[17,"01"]])"}, {0, -1, R"([[1,"07"],[2,"00"]])"},
                          {9, 0, R"([[1,"07"],[2,"09"],[17,"00"]])"}};
    for (const Case& c : cases) {
        ::unlink((store + "/fw.bin").c_str());
        // The copy from the round before has been deleted above, so the comparison below cannot
        // succeed on an old file.
        terminal->setFirmwareResult(c.result, c.reboot);
        ASSERT_EQ(sendWithSz(sim.path(), file), 0);
        // The result comes as a frame of code 7 that no command asked for, so the host just reads.
        const json r = peer->step({{"op", "read"}});
        EXPECT_EQ(r.value("elements", json()), json::parse(c.elements)) << r.dump();
        EXPECT_TRUE(test::readFile(store + "/fw.bin") == image) << "byte-identical in the store";
    }
    EXPECT_EQ(sim.filesReceived(), 3u);

    // A broken transfer: the sender fails, no result frame; the line then serves commands.
    ::unlink((store + "/fw.bin").c_str());
    sim.breakTransfer();
    EXPECT_NE(sendWithSz(sim.path(), file), 0);
    // The sender may exit before the terminal has left the transfer, and a command sent in between
    // would not be handled as one.
    ASSERT_TRUE(testsync::waitUntil([&] { return !sim.transferring(); }));
    // transfers counts attempts, the broken one included; filesReceived stays at the three that
    // were completed.
    EXPECT_EQ(sim.transfers(), 4u);
    EXPECT_EQ(sim.filesReceived(), 3u);
    int result;
    replyData(cmd(1), 1, result);
    EXPECT_EQ(result, 0) << "the first frame after the broken transfer is the command's answer";
    EXPECT_NE(test::readFile(store + "/fw.bin"), image);

    // The result frame is shaped by the faults of code 7.
    terminal->setFirmwareResult(0, 1);
    terminal->injectFault({Sim::T2151Terminal::Fault::Kind::BadCrc, 7});
    ASSERT_EQ(sendWithSz(sim.path(), file), 0);
    EXPECT_FALSE(peer->step({{"op", "read"}}).at("crc").get<bool>());
}

// The foundation library's sender, as the host's firmware update runs it (in a child: the
// transfer takes over standard input and output).
int sendWithZModem(const std::string& device, const std::string& file)
{
    // The child starts with a copy of whatever stdio still holds unwritten. Emptied here, it
    // cannot come out a second time.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        SerialPort port;
        if (!port.open(device, 9600, -1, 8, 1, 0))
            ::_exit(2);
        // The child leaves through _exit, which skips the test program's own cleanup. Its code is
        // 0 for a sent file, 1 for a failed transfer and 2 if the port did not open.
        ZModem z(port);
        ::_exit(z.transmit({file}, 30) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(YarusSim, TakesFirmwareFromTheLibrarySender)
{
    test::TempDir dir("yarus-zm");
    sim.setStore(dir.path());
    // 70003 bytes, more than a 16 bit position can address; the different ending shows a lost
    // tail.
    const std::string image = std::string(70000, 'x') + "end";
    // The source lies in a subdirectory of the store, so a received image.bin directly in the
    // store is a new file under the base name and not the source itself.
    const std::string file = dir.file("in/image.bin");
    ASSERT_EQ(::mkdir(dir.file("in").c_str(), 0700), 0);
    test::writeFile(file, image);
    ASSERT_EQ(sendWithZModem(sim.path(), file), 0);
    const json r = peer->step({{"op", "read"}});
    EXPECT_EQ(r.value("elements", json()), json::parse(R"([[1,"07"],[2,"00"],[17,"01"]])")) << r.dump();
    EXPECT_TRUE(test::readFile(dir.file("image.bin")) == image);

    sim.breakTransfer();
    // Exactly 1: the port opened and the transfer failed.
    EXPECT_EQ(sendWithZModem(sim.path(), file), 1);
    ASSERT_TRUE(testsync::waitUntil([&] { return !sim.transferring(); }));
    EXPECT_EQ(sim.filesReceived(), 1u);
    int result;
    replyData(cmd(1), 1, result);
    EXPECT_EQ(result, 0);
}

TEST_F(YarusSim, StaysSilentToTheTwn4DriversProbesAndKeepsNothingOfThem)
{
    // The reader facade with no terminal driver registered: only the TWN4 driver probes.
    NFC::Reader::setDriverFactory({});
    NFC::Reader reader;
    EXPECT_FALSE(reader.open(sim.path(), 9600));
    EXPECT_EQ(sim.commands(), 0u);
    // No probe got as far as the reader core, so neither counter moved.
    EXPECT_EQ(core->counters().readerCalls, 0u);
    // Whatever the probes left is gone before the next command: its answer comes clean.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * Sim::YarusSimulator::GapMs));
    const json r = cmd(9, {{21, "DEADBEEF"}});
    int result;
    EXPECT_EQ(replyData(r, 9, result), std::vector<std::string>{"21=DEADBEEF"});
    EXPECT_EQ(r.at("noise"), "");
}

// ---- The program and its control commands

// The reply a ping of DEADBEEF gets, framed.
std::string pingReplyFrame() { return hexOf(T2151Wire::frame(hex("01000109" "02000100" "150004DEADBEEF"))); }

class YarussimProgram : public ::testing::Test {
protected:
    json ping(int timeoutMs = 5000) { return peer->cmd(9, {{21, "DEADBEEF"}}, timeoutMs); }
    // The noise is looked up just when the frame matches, so a report without a frame, as after a
    // timeout, gives false and no exception.
    bool pingAnswered(const json& r) { return r.value("frame", "") == pingReplyFrame() && r.at("noise") == ""; }
    json ctl(const std::string& line) { return yarus->control(json::parse(line)); }

    // Starts the program with an optional scenario file and then connects the host. The order is
    // fixed, because the link the host opens belongs to the running program.
    void start(int baud, const std::string& scenario = "")
    {
        std::string file;
        if (!scenario.empty()) {
            file = dir.file("scenario.json");
            test::writeFile(file, scenario);
        }
        yarus = std::make_unique<test::YarusProgram>(baud, file);
        peer = std::make_unique<Peer>(yarus->link);
    }

    // Declared first and so destroyed last: the scenario file outlives the program, and the host
    // goes before both.
    test::TempDir dir{"yarussim-test"};
    std::unique_ptr<test::YarusProgram> yarus;
    std::unique_ptr<Peer> peer;
};

TEST_F(YarussimProgram, ServesTheScenarioAndTheReaderCoreCommands)
{
    // A fatal failure inside start() leaves just start(); this macro makes it end the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(start(115200, R"([
        {"cmd": "set", "model": "Yarus-2", "count": 2, "firmware": "1.2.3"},
        {"cmd": "insertSam", "slot": 3, "sam": {"kind": "simple", "atr": "3B7218000000AADD"}},
        {"cmd": "place", "card": {"kind": "simple", "uid": "04A1A2A3A4A5A6", "atqa": "0344", "sak": "20",
                                  "ats": "067577810280"}}])"));
    EXPECT_EQ(yarus->terminal().at("lineSpeed"), 115200);
    int result;
    const auto info = replyData(peer->cmd(1), 1, result);
    ASSERT_EQ(info.size(), 5u);
    EXPECT_EQ(info[0], "3=02");
    EXPECT_EQ(info[4], "7=" + hexOf({'Y', 'a', 'r', 'u', 's', '-', '2'}));
    EXPECT_EQ(replyData(peer->cmd(48, {{23, "03"}}), 48, result), std::vector<std::string>{"32=01"});
    EXPECT_EQ(replyData(peer->cmd(19, {{16, "000003E8"}}), 19, result),
              (std::vector<std::string>{"18=0100", "19=04A1A2A3A4A5A6", "20=067577810280"}));

    // The card leaves, a SAM goes into slot 1: the terminal sees the scene change.
    EXPECT_TRUE(ctl(R"({"cmd":"remove"})").at("ok"));
    EXPECT_TRUE(ctl(R"({"cmd":"insertSam","slot":1,"sam":{"kind":"simple","atr":"3B7218000000AADD"}})").at("ok"));
    // 00000064 is 100 ms, so the empty search ends quickly.
    replyData(peer->cmd(19, {{16, "00000064"}}), 19, result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(replyData(peer->cmd(48, {{23, "01"}}), 48, result), std::vector<std::string>{"32=01"});
    // Four slots are numbered 0 to 3, so slot 4 is refused.
    EXPECT_FALSE(ctl(R"({"cmd":"insertSam","slot":4,"sam":{"kind":"simple","atr":"3B00"}})").at("ok"));

    // The log holds the commands as reader calls (the empty search left out) and as frames.
    const json log = ctl(R"({"cmd":"log"})");
    std::vector<std::string> what;
    for (const json& e : log.at("entries"))
        if (e.at("medium") == "reader")
            what.push_back(e.at("what"));
    // Codes appear in hex: 30 is 48 and 13 is 19. Five commands ran, but the search without a card
    // is missing here while frames keeps it.
    EXPECT_EQ(what, (std::vector<std::string>{"01", "30", "13", "30"}));
    ASSERT_EQ(log.at("frames").size(), 5u);
    EXPECT_EQ(log.at("frames")[0].at("code"), 1);
    EXPECT_EQ(log.at("frames")[0].at("request"), "01000101");
    EXPECT_TRUE(ctl(R"({"cmd":"clearLog"})").at("ok"));
    EXPECT_TRUE(ctl(R"({"cmd":"log"})").at("frames").empty());

    // Reader faults act on a command as a whole; silent keeps every answer back.
    struct Case {
        const char* command;
        bool answered;
    };
    const Case cases[] = {
        {R"({"cmd":"fault","medium":"reader","kind":"lostAnswer"})", false},
        {R"({"cmd":"fault","medium":"reader","kind":"noAnswer"})", false},
        {R"({"cmd":"fault","medium":"reader","kind":"delay","value":10})", true},
        {R"({"cmd":"silent","on":true})", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ctl(c.command).at("ok")) << c.command;
        // Silence has to be waited out in full, so those rows get 400 ms; a row with an answer
        // returns as soon as it comes.
        EXPECT_EQ(pingAnswered(ping(c.answered ? 5000 : 400)), c.answered) << c.command;
        // Ends the last row's silence and changes nothing in the others, so the ping below shows
        // that a fault was used up by one command.
        ctl(R"({"cmd":"silent","on":false})");
        EXPECT_TRUE(pingAnswered(ping())) << "after " << c.command;
    }
    // A silent terminal takes nothing as a command.
    EXPECT_EQ(yarus->terminal().at("commands"), 12);

    EXPECT_TRUE(ctl(R"({"cmd":"quit"})").at("ok"));
    EXPECT_EQ(yarus->process->wait(30000), 0);
    EXPECT_FALSE(std::filesystem::exists(yarus->link));
}

TEST_F(YarussimProgram, SetsTheTerminalAndShapesTheNextReplies)
{
    ASSERT_NO_FATAL_FAILURE(start(9600));
    // A refused set changes nothing, not even its good fields.
    for (const char* bad : {R"({"cmd":"set","baud":14400})", R"({"cmd":"set","baud":12345})",
                            R"({"cmd":"set","colour":"red"})", R"({"cmd":"set","model":"Z","rebootFlag":2})",
                            R"({"cmd":"set","model":"Z","count":300})", R"({"cmd":"set","model":"Z","hardwareStatus":-1})",
                            R"({"cmd":"answer","code":9})", R"({"cmd":"answer","code":9,"noise":"XY"})",
                            R"({"cmd":"answer","code":9,"elements":[[1]]})", R"({"cmd":"send","hex":"7"})"}) {
        const json r = ctl(bad);
        EXPECT_FALSE(r.at("ok")) << bad;
        EXPECT_TRUE(r.contains("error")) << bad;
    }
    // Three of the refused commands carried the model "Z" next to a bad field, so this shows that
    // a set is checked as a whole before it is applied.
    EXPECT_EQ(yarus->terminal().at("model"), "Yarus");
    EXPECT_EQ(yarus->terminal().at("pendingAnswers"), 0);

    EXPECT_TRUE(ctl(R"({"cmd":"set","hardwareStatus":2,"manufacturer":"T21yy","ledCount":1})").at("ok"));
    int result;
    EXPECT_EQ(replyData(peer->cmd(2), 2, result), (std::vector<std::string>{"8=02", "9=00", "10=00"}));
    EXPECT_EQ(replyData(peer->cmd(1), 1, result)[1], "4=01");

    // Each kind of answer shapes the next reply to its code, and only that one.
    const std::string frame = pingReplyFrame();
    Bytes damaged = hex(frame);
    damaged.back() ^= 0x01;
    const std::string badCrc = hexOf(damaged);
    struct Case {
        const char* answer;
        std::string frame, noise;
        bool timeout;
        int minMs;
    };
    // Two bytes cut are four characters less. "noise":true stands for a single 55. The last row
    // arms code 1, so the ping passes untouched and that answer stays pending.
    const Case cases[] = {
        {R"({"code":9,"elements":[[1,"09"],[2,"03"]]})", hexOf(T2151Wire::frame(hex("01000109" "02000103"))), "", false, 0},
        {R"({"code":9,"badCrc":true})", badCrc, "", false, 0},
        {R"({"code":9,"cut":2})", frame.substr(0, frame.size() - 4), "", true, 0},
        {R"({"code":9,"noise":"AA55"})", frame, "AA55", false, 0},
        {R"({"code":9,"noise":true})", frame, "55", false, 0},
        {R"({"code":9,"late":300})", frame, "", false, 300},
        {R"({"code":9,"silent":true})", "", "", true, 0},
        {R"({"code":1,"silent":true})", frame, "", false, 0},
    };
    for (const Case& c : cases) {
        json a = json::parse(c.answer);
        a["cmd"] = "answer";
        ASSERT_TRUE(yarus->control(a).at("ok")) << c.answer;
        const auto t0 = testsync::SteadyClock::now();
        // Rows that end without a complete frame get a short wait; the others may take longer, as
        // the late one does.
        const json r = ping(c.timeout ? 500 : 5000);
        if (c.timeout) {
            // After a timeout the report has the bytes that did arrive: the shortened frame, or
            // nothing for the silent row.
            EXPECT_EQ(r.value("bytes", "?"), c.frame) << c.answer;
        } else {
            EXPECT_EQ(r.value("frame", "?"), c.frame) << c.answer;
            EXPECT_EQ(r.value("noise", "?"), c.noise) << c.answer;
        }
        EXPECT_GE(testsync::msSince(t0), c.minMs) << c.answer;
        EXPECT_TRUE(pingAnswered(ping())) << "the answer after " << c.answer;
    }
    // The answer armed for code 1 waits; a sticky one shapes every reply until cleared.
    EXPECT_EQ(yarus->terminal().at("pendingAnswers"), 1);
    EXPECT_TRUE(ctl(R"({"cmd":"answer","code":9,"noise":"EE","sticky":true})").at("ok"));
    EXPECT_EQ(ping().at("noise"), "EE");
    EXPECT_EQ(ping().at("noise"), "EE");
    EXPECT_TRUE(ctl(R"({"cmd":"clearFaults"})").at("ok"));
    // Both are gone: the sticky one for code 9 and the unused one for code 1.
    EXPECT_EQ(yarus->terminal().at("pendingAnswers"), 0);
    EXPECT_TRUE(pingAnswered(ping()));

    // Raw bytes go out at once.
    EXPECT_TRUE(ctl(R"({"cmd":"send","hex":"727A"})").at("ok"));
    EXPECT_EQ(peer->step({{"op", "readraw"}, {"n", 2}}).at("bytes"), "727A");

    // A new speed: the terminal is heard only at it.
    EXPECT_TRUE(ctl(R"({"cmd":"set","baud":57600})").at("ok"));
    // The host is still at 9600, so its ping is heard, counted as wrong speed and left without an
    // answer.
    EXPECT_EQ(ping(400).value("timeout", false), true);
    EXPECT_EQ(yarus->terminal().at("wrongSpeed"), 1);
    peer->step({{"op", "baud"}, {"value", 57600}});
    EXPECT_TRUE(pingAnswered(ping()));
}

TEST_F(YarussimProgram, GoesAwayWhenUnpluggedAndComesBackAtItsSpeed)
{
    ASSERT_NO_FATAL_FAILURE(start(115200));
    EXPECT_TRUE(pingAnswered(ping()));
    EXPECT_TRUE(ctl(R"({"cmd":"unplug"})").at("ok"));
    // The control answer may come before the link is removed, so its absence is awaited.
    ASSERT_TRUE(testsync::waitUntil([&] { return !std::filesystem::exists(yarus->link); }));
    // Control commands still get an answer while unplugged, but there is no line to send on.
    EXPECT_FALSE(ctl(R"({"cmd":"send","hex":"00"})").at("ok"));
    // The old host holds the pty that went away, so it is ended here and a new one opens the link
    // after the plug.
    peer.reset();
    EXPECT_TRUE(ctl(R"({"cmd":"plug"})").at("ok"));
    ASSERT_TRUE(testsync::waitUntil([&] { return std::filesystem::exists(yarus->link); }));
    peer = std::make_unique<Peer>(yarus->link);
    EXPECT_EQ(yarus->terminal().at("lineSpeed"), 115200);
    EXPECT_TRUE(pingAnswered(ping()));
    // A reader fault can unplug it after a command; that command's answer is lost with it.
    EXPECT_TRUE(ctl(R"({"cmd":"fault","medium":"reader","kind":"unplug"})").at("ok"));
    EXPECT_FALSE(pingAnswered(ping(400)));
    ASSERT_TRUE(testsync::waitUntil([&] { return !std::filesystem::exists(yarus->link); }));
    EXPECT_EQ(ctl(R"({"cmd":"state"})").at("state").at("unplugged"), true);
}

TEST_F(YarussimProgram, ReceivesFirmwareIntoItsStoreAndListsIt)
{
    ASSERT_NO_FATAL_FAILURE(start(9600));
    std::mt19937 rng(5);
    std::string image(30000, '\0');
    for (auto& c : image)
        c = static_cast<char>(rng());
    const std::string file = dir.file("T21.app.1.2.4.mfh");
    test::writeFile(file, image);
    std::string sum;
    ASSERT_EQ(test::runCommand({"sha256sum", file}, &sum), 0);
    // sha256sum prints 64 lower case digits before the file name, while the program lists its sums
    // in upper case.
    sum = String::toUpper(sum.substr(0, 64));

    EXPECT_TRUE(ctl(R"({"cmd":"files"})").at("files").empty());
    // "none" leaves tag 17 out of the result frame, so the expected elements end with tag 2.
    EXPECT_TRUE(ctl(R"({"cmd":"set","firmwareResult":5,"rebootFlag":"none"})").at("ok"));
    ASSERT_EQ(sendWithSz(yarus->link, file), 0);
    EXPECT_EQ(peer->step({{"op", "read"}}).value("elements", json()), json::parse(R"([[1,"07"],[2,"05"]])"));
    const json files = ctl(R"({"cmd":"files"})");
    EXPECT_EQ(files.at("store"), yarus->store);
    EXPECT_EQ(files.at("files"),
              json::parse(R"([{"name":"T21.app.1.2.4.mfh","size":30000,"sha256":")" + sum + R"("}])"));

    // A broken transfer: the sender fails, the terminal counts it and serves the line again.
    std::filesystem::remove(yarus->store + "/T21.app.1.2.4.mfh");
    EXPECT_TRUE(ctl(R"({"cmd":"set","breakTransfer":true})").at("ok"));
    EXPECT_NE(sendWithSz(yarus->link, file), 0);
    ASSERT_TRUE(testsync::waitUntil([&] { return yarus->terminal().at("transferring") == false; }));
    // One snapshot for the three checks below, so their values belong to the same moment.
    const json t = yarus->terminal();
    EXPECT_EQ(t.at("transfers"), 2);
    EXPECT_EQ(t.at("filesReceived"), 1);
    EXPECT_EQ(t.at("breakTransfer"), false) << "used up by the transfer it broke";
    // The cancel sequence (18 and 08 bytes) may still wait in the host's input before the answer.
    const json r = ping();
    EXPECT_EQ(r.value("frame", ""), pingReplyFrame()) << r.dump();
    // Hex text made of 18 and 08 has no characters but 0, 1 and 8, so other noise fails.
    // pingAnswered() would not do here, since it demands no noise at all.
    EXPECT_EQ(r.value("noise", "").find_first_not_of("018"), std::string::npos) << r.dump();
}

} // namespace
