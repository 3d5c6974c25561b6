// Ultralight and Classic answer handling on card bytes: the first input byte picks the
// operation, the rest is a sequence of answers (one length byte, then that many bytes; 0xFF is
// a failed exchange without bytes, 0xFE a failed one whose answer follows as usual). Every
// operation must give a code of its table, take data only from an answer that carries it (data
// bytes and a right CRC_A in front of nothing else), leave its output alone otherwise, and
// never read out of range.
#include "nfc/Classic.h"
#include "nfc/Ultralight.h"
#include "sim/nfc/ScriptedDriver.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using NFC::Bytes;
using NFC::Classic;
using NFC::Ultralight;

namespace {

bool known(int e) { return (e >= 0 && e <= 6) || e == 253 || e == 254 || e == 255; }

void check(bool condition)
{
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t op = data[0];
    size_t at = 1;
    Bytes last; // the answer of the last exchange
    auto driver = std::make_shared<Sim::ScriptedDriver>();
    driver->always(Sim::ScriptedDriver::Op::TDX3).respond(
        [&](const Sim::ScriptedDriver::Call&, Sim::ScriptedDriver::Answer& answer) {
            last.clear();
            if (at >= size) {
                answer.result = false;
                return;
            }
            size_t n = data[at++];
            if (n == 0xFF) {
                answer.result = false;
                return;
            }
            if (n == 0xFE) {
                answer.result = false;
                n = at < size ? data[at++] : 0;
            }
            const size_t take = std::min(n, size - at);
            answer.response.assign(data + at, data + at + take);
            last = answer.response;
            at += take;
        });
    auto picc = std::make_shared<NFC::ISO14443>(driver);
    Ultralight ul(picc, Bytes(7, 0x04), {});
    Classic classic(picc, Bytes(4, 0x11), {});

    // An output is written only on success, and then holds exactly the data bytes.
    const Bytes untouched{0xEE};
    Bytes out = untouched;
    int e = 0;
    size_t expect = 0; // data bytes taken on success
    size_t status = 0; // bytes in front of them (the authentication's AF or 00)
    switch (op % 12) {
    case 0: e = ul.read(op >> 4, out); expect = 16; break;
    case 1: {
        const int count = 1 + (op >> 4);
        e = ul.fastRead(4, count, out);
        expect = 4 * static_cast<size_t>(count);
        break;
    }
    case 2: e = ul.readSignature(out); expect = 32; break;
    case 3:
        e = ul.getVersion(out);
        expect = 8;
        if (e == Ultralight::VersionUnavailable) check(last == Bytes(8, 0x99));
        break;
    case 4: e = ul.authenticatePart1(out); expect = 8; status = 1; break;
    case 5: e = ul.authenticatePart2(Bytes(16, 0x42), out); expect = 8; status = 1; break;
    case 6: e = ul.authenticatePass(Bytes{1, 2, 3, 4}, out); expect = 2; break;
    case 7: {
        int value = -1;
        e = ul.readCounter(op >> 4, value);
        check(e == 0 ? value >= 0 && value <= 0xFFFFFF : value == -1);
        out = e == 0 ? Bytes(3) : untouched;
        expect = 3;
        break;
    }
    case 8: {
        uint16_t ack = 0x1234;
        e = ul.authenticatePass(0x01020304u, ack);
        check(e == 0 || ack == 0x1234);
        out = e == 0 ? Bytes(2) : untouched;
        expect = 2;
        break;
    }
    case 9: {
        uint8_t flag = 0x77;
        e = op & 0x10 ? ul.checkTearingEvent(0, flag) : ul.vcsl(Bytes(op >> 5), 0, flag);
        check(e == 0 || flag == 0x77);
        check(e != 0 || flag == last.at(0));
        return 0;
    }
    case 10: e = classic.readDataBlock(op >> 4, out); expect = 16; break;
    default: {
        // Value and write commands: only codes of the table, whatever the card says.
        switch ((op >> 4) % 4) {
        case 0: e = classic.copyValueBlock(1, 2); break;
        case 1: e = classic.incrementValueBlock(1, 5); break;
        case 2: e = classic.writeDataBlock(1, Bytes(20, 1)); break;
        default: e = ul.compWrite(4, Bytes(3, 1)); break;
        }
        check(known(e) && e != 6);
        return 0;
    }
    }
    check(known(e));
    if (e == 0) {
        check(out.size() == expect);
        check(last.size() == status + expect + 2);
        check(NFC::Ultralight::CRC(last) == 0);
    } else {
        check(out == untouched);
    }
    return 0;
}
