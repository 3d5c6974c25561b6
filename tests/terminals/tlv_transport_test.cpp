// Both frame transports against the independent Python terminal, on a pty and on TCP: the
// frames and CRCs the peer checks, what receive makes of noise, 'r' 'z', bad CRCs, short
// frames and broken payloads, the trace and error lines, and the serial line's discard
// before a write.
#include "Log.h"
#include "support/LogCapture.h"
#include "support/Sync.h"
#include "support/T2151Testing.h"
#include "terminals/TlvFrame.h"
#include "nfc/SensitiveExchange.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace terminaltest;
using nlohmann::json;

namespace {
json raw(const std::string& h) { return json{{"raw", h}}; }
json sendp(const std::string& h) { return json{{"send", h}}; }
json noise(int count) { return json{{"raw", "55"}, {"times", count}}; }
}  // namespace

namespace {

class TlvTransport : public ::testing::TestWithParam<LinkKind> {
protected:
    void SetUp() override { Log::setLevel(Log::Debug); }
    void TearDown() override { Log::setLevel(Log::Info); }

    std::string pre() const { return GetParam() == LinkKind::Serial ? "[T2151] " : "[cvend] "; }
};

TEST(TlvFrame, CrcAndFramesMatchTheKnownValues)
{
    const std::string check = "123456789";
    const Bytes text(check.begin(), check.end());
    EXPECT_EQ(T2151::Transport::crc16(0xFFFF, text), 0x29B1);
    EXPECT_EQ(cvend::Transport::crc16(0xFFFF, text), 0x29B1);
    EXPECT_EQ(TLV::frame({0x01, 0x00, 0x01, 0x07}), (Bytes{0x1A, 0x00, 0x04, 0x01, 0x00, 0x01, 0x07, 0x89, 0x9F}));
    EXPECT_EQ(TLV::frame({}), (Bytes{0x1A, 0x00, 0x00, 0x48, 0x3E}));
}

TEST_P(TlvTransport, FramesWrittenAreWhatThePeerFramesAndTracedAsSent)
{
    const Bytes big(1000, 0x5A);
    Bytes bigPayload{0x15, 0x03, 0xE8};
    bigPayload.insert(bigPayload.end(), big.begin(), big.end());
    const std::vector<Bytes> payloads{{0x01, 0x00, 0x01, 0x07}, {}, bigPayload};

    Peer peer(GetParam(), json::array({{{"expect", "frame"}}, {{"expect", "frame"}}, {{"expect", "frame"}}}));
    auto link = connect(GetParam(), peer);
    LogCapture log;
    // One at a time: the serial transport discards unsent output before each frame.
    const std::vector<std::string> frames{"1A000401000107899F", "1A0000483E", hex(TLV::frame(bigPayload))};
    for (size_t i = 0; i < payloads.size(); ++i) {
        ASSERT_TRUE(link->transmit(payloads[i]));
        EXPECT_EQ(peer.request(), frames[i]);
    }
    EXPECT_TRUE(log.contains(pre() + "TX (  9) : 1A000401000107899F"));
    EXPECT_TRUE(log.contains(pre() + "TX (  5) : 1A0000483E"));
}

TEST_P(TlvTransport, PayloadOverTheFrameLimitIsRefusedAndNothingWritten)
{
    Peer peer(GetParam(), json::array({{{"expect", "frame"}}}));
    auto link = connect(GetParam(), peer);
    Bytes huge{0x15, 0xFF, 0xFD};  // 3 + 65533 bytes: one over the largest payload
    huge.resize(3 + 65533, 0xEE);
    EXPECT_FALSE(link->transmit(huge));
    EXPECT_FALSE(link->transceive(huge, 100));
    Bytes largest{0x15, 0xFF, 0xFC};
    largest.resize(65535, 0xEE);
    ASSERT_TRUE(link->transmit(largest));
    // The first frame the peer sees is the largest allowed one.
    EXPECT_EQ(peer.request(), hex(TLV::frame(largest)));
}

struct ReceiveCase {
    const char* name;
    json script;                 // after the sync frame
    std::optional<Bytes> payload;  // nullopt: receive gives null
    bool valid;
    std::string logLine;         // a line that must be logged (prefix added), or ""
    int timeout = 2000;
};

std::vector<ReceiveCase> receiveCases()
{
    return {
        {"empty frame", json::array({raw("1A0000483E")}), Bytes{}, true, "RX (  5) : 1A0000483E"},
        {"peer framed", json::array({sendp("0200010015000401020304")}), Bytes{2, 0, 1, 0, 21, 0, 4, 1, 2, 3, 4}, true, ""},
        {"noise before the start byte", json::array({raw("551A000401000107899F")}), Bytes{1, 0, 1, 7}, true,
         "RX (  9) : 1A000401000107899F"},
        {"r z before any start byte, nothing after", json::array({raw("727A")}), Bytes{1, 0, 1, 7}, true, "", 5000},
        {"r z ends at once whatever follows", json::array({raw("55727A1A0000483E")}), Bytes{1, 0, 1, 7}, true, ""},
        {"r then a start byte loses it", json::array({raw("721A0000483E1A000401000107899F")}), Bytes{1, 0, 1, 7}, true, ""},
        {"bad CRC", json::array({raw("1A000401000107899E")}), std::nullopt, false, "CRC Error (exp=899F, recv=899E)"},
        {"frame cut short", json::array({raw("1A000A010001070102")}), std::nullopt, false, "", 300},
        {"good CRC around a broken payload", json::array({sendp("02000500")}), Bytes{}, false, ""},
        {"noise just short of the hunt's end", json::array({noise(65539), sendp("01000107")}), Bytes{1, 0, 1, 7}, true, ""},
        {"noise as long as the largest frame ends the hunt", json::array({noise(65540), sendp("01000107")}),
         std::nullopt, false, "No start byte in 65540 bytes"},
        {"nothing at all", json::array(), std::nullopt, false, "", 300},
    };
}

TEST_P(TlvTransport, ReceiveTable)
{
    for (auto c : receiveCases()) {
        SCOPED_TRACE(c.name);
        json script = json::array({{{"expect", "frame"}}});
        for (const auto& s : c.script)
            script.push_back(s);
        Peer peer(GetParam(), script);
        auto link = connect(GetParam(), peer);
        LogCapture log;
        ASSERT_TRUE(link->transmit({}));
        auto got = link->receive(c.timeout);
        ASSERT_EQ(got.has_value(), c.payload.has_value());
        if (got) {
            EXPECT_EQ(got->payload, *c.payload);
            EXPECT_EQ(got->valid, c.valid);
        }
        if (!c.logLine.empty()) {
            EXPECT_TRUE(log.contains(pre() + c.logLine)) << ::testing::PrintToString(log.messages());
        }
        if (!c.payload && c.logLine.empty()) {
            // A time-out or short frame is silent.
            for (const auto& l : log.lines())
                EXPECT_NE(l.priority, 3) << l.text;
        }
    }
}

// Under a secret-bearing exchange (a SAM authentication, a key written to a card) the frame
// traces keep the header and the command TLV and show the marker for the rest; outside one
// they show everything.
TEST_P(TlvTransport, SecretBearingExchangesKeepTheirDataOutOfTheTrace)
{
    // Command 0x22 with the secret in tag 21; the answer carries the secret back.
    const std::string secret = "5EC2E75EC2E75EC2";
    const Bytes request = unhex("01000122" "2100085EC2E75EC2E75EC2");
    const std::string answer = "0100012202000100" "2100085EC2E75EC2E75EC2";
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "plain");
        Peer peer(GetParam(), json::array({{{"expect", "frame"}}, sendp(answer)}));
        auto link = connect(GetParam(), peer);
        LogCapture log;
        std::optional<NFC::SensitiveExchange> scope;
        if (hidden)
            scope.emplace();
        auto got = link->transceive(request, 2000);
        scope.reset();
        ASSERT_TRUE(got);
        EXPECT_EQ(hex(got->payload), answer);
        bool tx = false, rx = false, shown = false;
        for (const auto& m : log.messages()) {
            shown |= m.find(secret) != std::string::npos;
            tx |= m.rfind(pre() + "TX ( 20) : 1A000F01000122" + (hidden ? "<hidden>" : "21"), 0) == 0;
            rx |= m.rfind(pre() + "RX ( 24) : 1A001301000122" + (hidden ? "<hidden>" : "02000100"), 0) == 0;
        }
        EXPECT_EQ(shown, !hidden) << ::testing::PrintToString(log.messages());
        EXPECT_TRUE(tx) << ::testing::PrintToString(log.messages());
        EXPECT_TRUE(rx) << ::testing::PrintToString(log.messages());
    }
}

TEST_P(TlvTransport, LargePayloadFramedByThePeerArrivesWhole)
{
    Bytes payload{0x15, 0x0F, 0xA0};
    for (int i = 0; i < 4000; ++i)
        payload.push_back(static_cast<uint8_t>(i * 7));
    Peer peer(GetParam(), json::array({{{"expect", "frame"}}, {{"send", hex(payload)}}}));
    auto link = connect(GetParam(), peer);
    auto got = link->transceive({0x01, 0x00, 0x01, 0x09}, 2000);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->valid);
    EXPECT_EQ(got->payload, payload);
    EXPECT_EQ(peer.request(), "1A0004010001096851");
}

INSTANTIATE_TEST_SUITE_P(Links, TlvTransport, ::testing::Values(LinkKind::Serial, LinkKind::Tcp),
                         [](const auto& info) { return std::string(linkName(info.param)); });

TEST(T2151Transport, PendingInputIsDiscardedBeforeARequestGoesOut)
{
    // A stale reply already waits on the line; only the answer sent after the request may
    // be taken.
    Peer peer(LinkKind::Serial, json::array({{{"expect", "frame"}},
                                             {{"raw", hex(TLV::frame({0x02, 0x00, 0x01, 0x04}))}},
                                             {{"expect", "frame"}},
                                             {{"send", "020001000A000105"}}}));
    SerialLink link(peer.path());
    ASSERT_TRUE(link.transmit({}));
    ASSERT_TRUE(testsync::waitUntil([&] { return link.port.available() >= 9; }));
    auto got = link.transceive({0x01, 0x00, 0x01, 0x02}, 2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, (Bytes{0x02, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x01, 0x05}));
}

}  // namespace
