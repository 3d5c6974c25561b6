// MIFARE SAM answer decoding on SAM bytes: the first input byte picks the operation, the rest is
// a sequence of answers (two status-word bytes, one length byte, then that many data bytes;
// length 0xFF is a failed exchange). Every operation must end with 0, a status word or an own
// code, and never read out of range.
#include "nfc/MifareSAM.h"
#include "sim/nfc/FixedRandom.h"
#include "sim/nfc/ScriptedDriver.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using NFC::Bytes;
using NFC::MifareSAM;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t op = data[0];
    size_t at = 1;
    auto driver = std::make_shared<Sim::ScriptedDriver>();
    driver->always(Sim::ScriptedDriver::Op::ExchangeAPDU)
        .respond([&](const Sim::ScriptedDriver::Call&, Sim::ScriptedDriver::Answer& answer) {
            if (size - at < 3) {
                answer.result = false;
                return;
            }
            answer.sw = data[at] << 8 | data[at + 1];
            const size_t n = data[at + 2];
            at += 3;
            if (n == 0xFF) {
                answer.result = false;
                return;
            }
            const size_t take = std::min(n, size - at);
            answer.response.assign(data + at, data + at + take);
            at += take;
        });
    MifareSAM sam(std::make_shared<NFC::ISO7816>(driver, 0), MifareSAM::ExpectedATR_AV3);

    MifareSAM::ErrorCode result = 0;
    Bytes out;
    switch (op % 8) {
    case 0: {
        MifareSAM::Version v;
        result = sam.getVersion(v);
        if (result == 0 && (v.uid.size() != 7 || v.batchNo.size() != 5)) std::abort();
        break;
    }
    case 1: {
        MifareSAM::KeyEntry e;
        result = sam.getKeyEntry(op >> 3, e);
        if (result == 0 && e.DF_AID > 0xFFFFFF) std::abort();
        (void)e.keyClass();
        (void)e.keyType();
        break;
    }
    case 2: {
        MifareSAM::KUCEntry k;
        result = sam.getKUCEntry(op >> 3, k);
        break;
    }
    case 3:
        result = sam.decipherData(Bytes(600, 0x11), out, 580);
        break;
    case 4:
        result = sam.generateMAC(Bytes(300, 0x22), out, 8);
        break;
    case 5: {
        Sim::FixedRandom rnd(Bytes(32, 0x5B));
        result = sam.authenticateHost(Bytes(op & 0x80 ? 24 : 16, 0x00), 0, 0);
        break;
    }
    case 6: {
        Sim::FixedRandom rnd(Bytes(16, 0x5B));
        Bytes session;
        result = sam.authenticateHostAV1mode(Bytes(16, op & 0x80 ? 0x00 : op), 0, 0, session);
        if (result == 0 && session.size() != 16) std::abort();
        break;
    }
    default:
        result = sam.decipherOfflineData(Bytes(16, 0x33), out);
        break;
    }
    if (result == 0 && (op % 8) == 5 && !sam.unlocked()) std::abort();
    (void)MifareSAM::errorToStr(result);
    return 0;
}
