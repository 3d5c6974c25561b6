// MIFARE SAM answer decoding on SAM bytes: the first input byte picks the operation (low four
// bits; the high bits vary its arguments), the rest is a sequence of answers (two status-word
// bytes, one length byte, then that many data bytes; length 0xFF is a failed exchange). Every
// operation must end with 0, a status word or an own code and never read out of range; and a
// success must rest on answers that said so: every exchange answered 9000 or 90AF, and every
// record filled from an answer long enough for it.
#include "nfc/MifareSAM.h"
#include "sim/nfc/FixedRandom.h"
#include "sim/nfc/ScriptedDriver.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

using NFC::Bytes;
using NFC::MifareSAM;

namespace {

struct Exchange
{
    int sw;
    bool ok;
    size_t size;
};

void require(bool condition)
{
    if (!condition) std::abort();
}

// The AV1 authentication draws as many random bytes as the SAM's RndB is long, up to a whole
// answer, in 8-byte draws: the pool covers the longest answer with room to spare.
const Bytes RandomPool(1024, 0x5B);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t op = data[0];
    size_t at = 1;
    std::vector<Exchange> exchanges;
    auto driver = std::make_shared<Sim::ScriptedDriver>();
    driver->always(Sim::ScriptedDriver::Op::ExchangeAPDU)
        .respond([&](const Sim::ScriptedDriver::Call&, Sim::ScriptedDriver::Answer& answer) {
            if (size - at < 3) {
                answer.result = false;
                exchanges.push_back({0, false, 0});
                return;
            }
            answer.sw = data[at] << 8 | data[at + 1];
            const size_t n = data[at + 2];
            at += 3;
            if (n == 0xFF) {
                answer.result = false;
                exchanges.push_back({0, false, 0});
                return;
            }
            const size_t take = std::min(n, size - at);
            answer.response.assign(data + at, data + at + take);
            at += take;
            exchanges.push_back({answer.sw, true, take});
        });
    MifareSAM sam(std::make_shared<NFC::ISO7816>(driver, 0), MifareSAM::ExpectedATR_AV3);
    Sim::FixedRandom random(RandomPool);

    // A success stands on 9000 and 90AF answers only (`first` of them: getRandom ignores the
    // outcome of its second draw).
    auto proven = [&](MifareSAM::ErrorCode rc, size_t first = SIZE_MAX) {
        if (rc != 0) return false;
        for (size_t i = 0; i < exchanges.size() && i < first; ++i)
            require(exchanges[i].ok && (exchanges[i].sw == 0x9000 || exchanges[i].sw == 0x90AF));
        return true;
    };
    auto run = [&](auto&& command) {
        exchanges.clear();
        return proven(command());
    };

    const Bytes sixteen(16, 0x33);
    Bytes out;
    MifareSAM::ErrorCode result = 0;
    switch (op % 16) {
    case 0: {
        MifareSAM::Version v;
        if (run([&] { return result = sam.getVersion(v); }))
            require(v.uid.size() == 7 && v.batchNo.size() == 5 && exchanges.back().size >= 31);
        else
            require(v.uid.empty() && v.batchNo.empty());
        break;
    }
    case 1: {
        MifareSAM::KeyEntry e;
        e.SET = 0xEEEE;
        if (run([&] { return result = sam.getKeyEntry(op >> 4, e); }))
            require(e.DF_AID <= 0xFFFFFF && exchanges.back().size >= 12);
        else
            require(e.SET == 0xEEEE);
        (void)e.keyClass();
        (void)e.keyType();
        break;
    }
    case 2: {
        MifareSAM::KUCEntry k;
        k.curVal = 0xEEEE;
        if (run([&] { return result = sam.getKUCEntry(op >> 4, k); }))
            require(exchanges.back().size >= 10);
        else
            require(k.curVal == 0xEEEE);
        break;
    }
    case 3:
        (void)run([&] { return result = sam.decipherData(Bytes(600, 0x11), out, 580); });
        break;
    case 4:
        if (run([&] { return result = sam.generateMAC(Bytes(300, 0x22), out, op >> 4); }))
            require(exchanges.size() == 2);
        break;
    case 5:
        if (run([&] { return result = sam.authenticateHost(Bytes(op & 0x80 ? 24 : 16, 0x00), 0, 0); }))
            require(sam.unlocked() && exchanges.size() == 3);
        else
            require(!sam.unlocked());
        break;
    case 6: {
        Bytes session{0xEE};
        if (run([&] { return result = sam.authenticateHostAV1mode(Bytes(16, op & 0x80 ? 0x00 : op), 0, 0, session); }))
            require(session.size() == 16 && sam.unlocked());
        else
            require(session == Bytes{0xEE} && !sam.unlocked());
        break;
    }
    case 7: {
        Bytes plain{0xEE};
        if (!run([&] { return result = sam.decipherOfflineData(sixteen, plain); })) require(plain == Bytes{0xEE});
        break;
    }
    case 8: {
        int value = 0x5EED;
        exchanges.clear();
        result = sam.getRandom(value);
        if (proven(result, 1))
            require(exchanges.front().size >= 4);
        else
            require(value == 0x5EED);
        break;
    }
    case 9:
        if (run([&] { return result = sam.authenticatePICCPart1(1, op >> 4, Bytes(8, 0x44), Bytes(7, 0x04), out, 0); }))
            require(out.size() >= 16);
        (void)run([&] { return result = sam.authenticatePICCPart2(Bytes(8, 0x45)); });
        break;
    case 10:
        if (run([&] { return result = sam.lockUnlock(sixteen, 0, 0, op & 0x80, op & 0x40); }))
            require(sam.unlocked() == !(op & 0x40));
        else
            require(!sam.unlocked());
        break;
    case 11: {
        (void)run([&] { return result = sam.verifyMAC(Bytes(op & 0x80 ? 300 : 24, 0x55), 8); });
        MifareSAM::KeyEntry e;
        e.keyA = e.keyB = e.keyC = sixteen;
        (void)run([&] { return result = sam.changeKeyEntry(1, e); });
        (void)run([&] { return result = sam.changeKeyEntryAV1Mode(1, e, sixteen); });
        (void)run([&] { return result = sam.changeKUCEntry(1, MifareSAM::KUCEntry{}); });
        break;
    }
    case 12:
        (void)run([&] { return result = sam.encipherData(Bytes(500, 0x66), out, op >> 4); });
        (void)run([&] { return result = sam.encipherOfflineData(Bytes(op >> 4, 0x67), out); });
        break;
    case 13:
        (void)run([&] { return result = sam.changeKeyPICC(op >> 4, 1, op & 0x80, 1, 0, 2, 0, Bytes(7, 0x04), out); });
        (void)run([&] { return result = sam.activateOfflineKey(1, 0, Bytes(op >> 4, 0x04)); });
        break;
    case 14:
        if (sam.check()) require(proven(0));
        break;
    default:
        (void)run([&] { return result = sam.killAuthentication(); });
        (void)run([&] { return result = sam.loadInitVector(sixteen); });
        (void)run([&] { return result = sam.decipherOfflineDataWhole(sixteen, out); });
        break;
    }
    (void)MifareSAM::errorToStr(result);
    return 0;
}
