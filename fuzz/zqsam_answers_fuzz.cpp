// ZQ SAM answer decoding on SAM bytes: the first input byte picks the command (low four bits;
// the high bits vary its arguments), the rest is a sequence of answers (one length byte, SW1,
// SW2, then that many data bytes; length 0xFF is a failed exchange). Every command must end with
// 0, a status word or an own code and never read out of range; and a success must rest on
// answers that said so: every exchange but GET RESPONSE answered with a success status word,
// and every record and output filled completely.
#include "nfc/ZQsam.h"
#include "sim/nfc/ScriptedDriver.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

using NFC::Bytes;
using NFC::ZQsam;

namespace {

// One exchange as the answer callback served it. The list of these is the evidence that `proven`
// checks once a command reports success.
struct Exchange
{
    uint8_t ins;
    // Stays 0 for a failed exchange, which `ok` tells apart from a status word that was really
    // read.
    int sw;
    bool ok;
};

// Unlike assert, this still stops the run in a build with NDEBUG, and the abort is what the fuzzer
// records as a finding.
void require(bool condition)
{
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t op = data[0];
    size_t at = 1;
    // Filled by the callback while a command runs and read by the checks afterwards, so it holds
    // the exchanges of one command at a time.
    std::vector<Exchange> exchanges;
    auto driver = std::make_shared<Sim::ScriptedDriver>();
    auto answer = [&](const Sim::ScriptedDriver::Call& call, Sim::ScriptedDriver::Answer& a) {
        const uint8_t ins = call.op == Sim::ScriptedDriver::Op::ExchangeTPDU ? call.tpdu.ins : call.apdu.ins;
        // The bounds test comes first, so `data[at]` is read only inside the input. `at` does not
        // move on this path: after a 0xFF, or with fewer than three bytes left, every later
        // exchange of the input fails too.
        if (at + 3 > size || data[at] == 0xFF) {
            a.result = false;
            exchanges.push_back({ins, 0, false});
            return;
        }
        const size_t n = data[at];
        // SW1 is the high byte: 0x61 followed by 0x10 gives 0x6110.
        a.sw = (data[at + 1] << 8) | data[at + 2];
        at += 3;
        // The announced length is cut to what is left, so a length of 16 with 5 bytes remaining
        // yields a 5-byte response. The subtraction cannot wrap, because the test above left `at`
        // no greater than `size`.
        const size_t take = std::min(n, size - at);
        a.response.assign(data + at, data + at + take);
        at += take;
        exchanges.push_back({ins, a.sw, true});
    };
    // Both kinds of exchange draw on the same byte sequence, so answers are used up in call order
    // whichever kind a command sends.
    driver->always(Sim::ScriptedDriver::Op::ExchangeTPDU).respond(answer);
    driver->always(Sim::ScriptedDriver::Op::ExchangeAPDU).respond(answer);
    ZQsam sam(std::make_shared<NFC::ISO7816>(driver, 0), ZQsam::ExpectedATR);

    // A success stands on announced or accepted status words only; the GET RESPONSE is judged
    // by its length, which the command checks itself.
    auto proven = [&](int rc) {
        // An error code needs no evidence; the exchanges are judged only behind a reported
        // success.
        if (rc != 0) return false;
        for (const Exchange& e : exchanges) {
            // Stands before the GET RESPONSE exemption, so even that exchange must have gone
            // through.
            require(e.ok);
            if (e.ins == 0xC0) continue;
            // The mask accepts any low byte after 0x61: 0x6110 & 0xFF00 is 0x6100.
            require(e.sw == 0x9000 || e.sw == 0x90AF || (e.sw & 0xFF00) == 0x6100);
        }
        return true;
    };
    auto run = [&](auto&& command) {
        // Only the evidence is reset. `at` runs on, so the second command of a case is fed the
        // answers that follow those of the first.
        exchanges.clear();
        return proven(command());
    };

    const Bytes eight(8, 0x11), four(4, 0x22), seven(7, 0x33);
    Bytes out;
    switch (op % 16) {
    case 0: {
        ZQsam::SAMinfo info;
        if (run([&] { return sam.selectFile(info); }))
            require(info.uid.size() == 8 && info.productionDate.size() == 4 && info.info20.size() == 4
                    && info.info57.size() == 4 && info.info72.size() == 4 && info.info76.size() == 4
                    && sam.unlocked());
        else
            require(!sam.unlocked() && info.uid.empty());
        break;
    }
    case 1: {
        ZQsam::Version v;
        if (run([&] { return sam.getVersion(v); }))
            require(v.uid.size() == 8 && v.batchNo.size() == 1 && v.mode.size() == 1);
        else
            require(v.uid.empty() && v.batchNo.empty());
        break;
    }
    case 2: {
        ZQsam::SAMinitData d;
        // The high four bits choose the entry: 0x92 gives 9 % 8 = 1, operation 3.
        const uint8_t operations[] = {2, 3, 4, 5, 6, 7, 10, 8};
        if (run([&] { return sam.initializeSAM(operations[(op >> 4) % 8], d); }))
            require(d.samId.size() == 8 && d.sign1.size() == 4 && d.randomNum.size() == 8);
        else
            require(d.samId.empty() && d.sign1.empty() && d.randomNum.empty());
        break;
    }
    case 3: {
        // Bit 7 sets the flag and also counts in the shifted number, so 0x93 passes true together
        // with 9.
        ZQsam::SAMinitReloadData d;
        if (run([&] { return sam.initReloadSAM(op & 0x80, op >> 4, d); }))
            require(d.samId.size() == 8 && d.sign1.size() == 4 && d.lastLoadRec.date.size() == 7
                    && d.slLlog.size() == 4 && d.random.size() == 8);
        else
            require(d.samId.empty() && d.random.empty());
        break;
    }
    case 4: {
        ZQsam::SAMreloadReq request;
        request.date = seven;
        request.sign2 = four;
        request.hostRandom = eight;
        ZQsam::SAMreloadResp response;
        if (run([&] { return sam.reloadSAM(op & 0x80, 1, request, response); }))
            require(response.samId.size() == 8 && response.date.size() == 7 && response.signInd.size() == 4
                    && response.sign3.size() == 4);
        else
            require(response.samId.empty() && response.sign3.empty());
        break;
    }
    case 5: {
        ZQsam::SAMbalanceData b;
        if (run([&] { return sam.getSAMbalance(b); })) require(exchanges.size() == 5);
        // A marker value: a failed command must leave the caller's buffer as it was, neither
        // cleared nor partly filled.
        Bytes versions{0xEE};
        // The expected count is the low byte of the first status word, so 0x6104 calls for four
        // versions.
        if (run([&] { return sam.getIssuerKeyVersion(versions); }))
            require(versions.size() == static_cast<size_t>(exchanges.front().sw & 0xFF));
        else
            require(versions == Bytes{0xEE});
        break;
    }
    // The outputs are not examined here, but `run` still checks the status words behind a success.
    // Both inputs exceed the 255 bytes that a one-byte length field can state.
    case 6:
        (void)run([&] { return sam.encipherData(Bytes(600, 0x11), out, op >> 4); });
        (void)run([&] { return sam.decipherData(Bytes(300, 0x22), out, 300); });
        break;
    case 7: {
        Bytes cert{0xEE};
        if (run([&] { return sam.generateIssuerCert(1, 2, 3, Bytes(11), cert); }))
            require(cert.size() == 2);
        else
            require(cert == Bytes{0xEE});
        (void)ZQsam::errorToStr(op << 8 | (size & 0xFF));
        break;
    }
    case 8: {
        Bytes serial{0xEE};
        if (run([&] { return sam.getHostSN(serial); }))
            require(serial.size() == 4);
        else
            require(serial == Bytes{0xEE});
        // `check` returns a bool instead of a code, so it bypasses `run`: the list is cleared by
        // hand and a true result is judged as code 0.
        exchanges.clear();
        if (sam.check()) require(proven(0));
        break;
    }
    case 9: {
        // As the DESFire class calls it: an 8-byte challenge wants a 16-byte cryptogram.
        if (run([&] { return sam.authenticatePICCPart1(1, eight, eight, 1, 3, out); })) require(out.size() == 16);
        (void)run([&] { return sam.authenticatePICCPart2(eight); });
        break;
    }
    case 10: {
        if (run([&] { return sam.initSAMforCardReload(1, eight, eight, 1, 3, 9, out); })) require(out.size() == 16);
        // `out` may still hold the 16 bytes of the command before, so appending instead of
        // replacing would give 68 and abort.
        if (run([&] { return sam.debitSAMforCardReload(1, 3, op >> 4, eight, four, four, eight, four, out); }))
            require(out.size() == 52);
        break;
    }
    case 11: {
        Bytes mac;
        if (run([&] { return sam.generateMAC(Bytes(6, 0x44), mac); })) require(mac.size() == 8);
        // Without this, the 8 bytes left by the first command could pass for the second one's
        // result.
        mac.clear();
        if (run([&] { return sam.generateMACforReload(Bytes(6, 0x44), mac); })) require(mac.size() == 8);
        (void)run([&] { return sam.verifyMAC(Bytes(14, 0x55)); });
        break;
    }
    case 12: {
        // Lengths run from 0 to 15, the empty payload included. Bit 7 is also the flag below, so
        // 0xBC sends 11 bytes with it set and lengths under 8 go with it clear.
        const Bytes payload(op >> 4, 0x66);
        if (run([&] { return sam.encryptDecryptData(1, 1, 3, eight, op & 0x80, payload, out); }))
            require(out.size() == payload.size());
        if (run([&] { return sam.getSAMsign(1, 2, 3, four, four, four, Bytes(8, 0x77), out); }))
            require(out.size() == 44);
        break;
    }
    case 13: {
        const Bytes uid(7, 0x04), plain(12, 0x5A);
        // The two directions mirror each other in size: 12 plain bytes must become 16, and 16 must
        // come back as 12.
        if (run([&] { return sam.encryptTpassData(1, 1, 3, op >> 4, uid, four, plain, out); }))
            require(out.size() == 16);
        if (run([&] { return sam.decryptTpassData(1, 1, 3, uid, four, Bytes(16, 0x5B), out); }))
            require(out.size() == 12);
        break;
    }
    case 14: {
        const Bytes uid(7, 0x04);
        if (run([&] { return sam.encryptTvalueData(1, 1, 3, op >> 4, uid, Bytes(2, 1), Bytes(3, 2), Bytes(15, 3),
                                                   out); }))
            require(out.size() == 60);
        if (run([&] { return sam.decryptTvalueData(1, 1, 3, uid, four, Bytes(16, 0x5B), out); }))
            require(out.size() == 12);
        (void)run([&] { return sam.checkIssueCertUL48(1, 1, 3, uid, Bytes(2), Bytes(2)); });
        break;
    }
    default: {
        // The marker is compared only after the first command. Once that succeeds `result` holds
        // four bytes, so the later two are checked on success alone.
        Bytes result{0xEE};
        if (run([&] { return sam.updateParameter(eight, 1, Bytes(33), Bytes(33), eight, four, four, result); }))
            require(result.size() == 4);
        else
            require(result == Bytes{0xEE});
        if (run([&] { return sam.updateIssuer(eight, 1, four, result); })) require(result.size() == 4);
        if (run([&] { return sam.onlineAuth(eight, eight, four, result); })) require(result.size() == 4);
        (void)run([&] { return sam.addUpdateKeySet(op & 0x80, op & 0x40, 1, eight, 1, 1, 1, 1, 2, Bytes(56), out); });
        break;
    }
    }
    return 0;
}
