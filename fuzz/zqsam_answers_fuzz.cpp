// ZQ SAM answer decoding on SAM bytes: the first input byte picks the command, the rest is a
// sequence of answers (one length byte, SW1, SW2, then that many data bytes; length 0xFF is a
// failed exchange). Every command must end with 0, a status word or an own code, never read
// out of range, and fill its record only from an answer of the right size.
#include "nfc/ZQsam.h"
#include "sim/nfc/ScriptedDriver.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using NFC::Bytes;
using NFC::ZQsam;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t op = data[0];
    size_t at = 1;
    auto driver = std::make_shared<Sim::ScriptedDriver>();
    auto answer = [&](const Sim::ScriptedDriver::Call&, Sim::ScriptedDriver::Answer& a) {
        if (at + 3 > size || data[at] == 0xFF) {
            a.result = false;
            return;
        }
        const size_t n = data[at];
        a.sw = (data[at + 1] << 8) | data[at + 2];
        at += 3;
        const size_t take = std::min(n, size - at);
        a.response.assign(data + at, data + at + take);
        at += take;
    };
    driver->always(Sim::ScriptedDriver::Op::ExchangeTPDU).respond(answer);
    driver->always(Sim::ScriptedDriver::Op::ExchangeAPDU).respond(answer);
    ZQsam sam(std::make_shared<NFC::ISO7816>(driver, 0), ZQsam::ExpectedATR);

    Bytes out;
    switch (op % 8) {
    case 0: {
        ZQsam::SAMinfo info;
        if (sam.selectFile(info) == 0 && (info.uid.size() != 8 || info.info76.size() != 4)) std::abort();
        break;
    }
    case 1: {
        ZQsam::Version v;
        if (sam.getVersion(v) == 0 && (v.uid.size() != 8 || v.batchNo.size() != 1)) std::abort();
        break;
    }
    case 2: {
        ZQsam::SAMinitData d;
        const uint8_t operations[] = {2, 3, 4, 5, 6, 7, 10, 8};
        if (sam.initializeSAM(operations[(op >> 3) % 8], d) == 0 && (d.samId.size() != 8 || d.randomNum.size() != 8))
            std::abort();
        break;
    }
    case 3: {
        ZQsam::SAMinitReloadData d;
        if (sam.initReloadSAM(op & 0x80, op >> 4, d) == 0 && (d.random.size() != 8 || d.lastLoadRec.date.size() != 7))
            std::abort();
        break;
    }
    case 4: {
        ZQsam::SAMreloadReq request;
        ZQsam::SAMreloadResp response;
        if (sam.reloadSAM(op & 0x80, 1, request, response) == 0 && response.sign3.size() != 4) std::abort();
        break;
    }
    case 5: {
        ZQsam::SAMbalanceData b;
        (void)sam.getSAMbalance(b);
        (void)sam.getIssuerKeyVersion(out);
        break;
    }
    case 6:
        (void)sam.encipherData(Bytes(600, 0x11), out, 0);
        (void)sam.decipherData(Bytes(300, 0x22), out, 300);
        break;
    default: {
        Bytes cert;
        if (sam.generateIssuerCert(1, 2, 3, Bytes(11), cert) == 0 && cert.size() != 2) std::abort();
        (void)ZQsam::errorToStr(op << 8 | (size & 0xFF));
        break;
    }
    }
    return 0;
}
