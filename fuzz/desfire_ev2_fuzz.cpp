// DESFire EV2 answer decoding on card bytes: the first input byte picks the operation (and,
// for the file operations, whether a session is open), the rest is a sequence of answers (one
// length byte, then that many bytes; length 0xFF is a failed exchange). Every operation must
// end with a status of the card or an own code, leave a failed authentication's session alone,
// never read out of range and never collect more than its chain bound.
#include "FuzzCardAnswers.h"
#include "nfc/DESFireEV2.h"
#include "sim/nfc/FixedRandom.h"
#include "sim/nfc/ScriptedDriver.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using NFC::Bytes;
using NFC::DESFire;
using NFC::DESFireEV2;

namespace {

class FuzzEV2 : public DESFireEV2 {
public:
    using DESFireEV2::DESFireEV2;
    void open()
    {
        m_sessionKeyMac = Bytes(16, 0x4C);
        m_sessionKeyEnc = Bytes(16, 0x13);
        m_transactionId = {0x9D, 0x00, 0xC4, 0xDF};
        m_ev2Authenticated = true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t op = data[0];
    size_t at = 1;
    auto driver = std::make_shared<Sim::ScriptedDriver>();
    answerFromFuzzBytes(*driver, Sim::ScriptedDriver::Op::TDX4, data, size, at);
    FuzzEV2 card(std::make_shared<NFC::ISO14443>(driver), Bytes(7, 0x04), {});
    if (op & 0x80) card.open();
    const uint16_t counter = card.commandCounter();

    DESFire::Error result = DESFire::None;
    Bytes out;
    switch (op & 0x07) {
    case 0: {
        // Both authentication frames; a zero RndA keeps the run deterministic.
        Sim::FixedRandom rnd(Bytes(16, 0x00));
        const Bytes macBefore = card.sessionKeyMac();
        result = card.authenticateEV2First(0, Bytes(16, 0x00));
        if (result != DESFire::None && (card.sessionKeyMac() != macBefore || card.commandCounter() != counter))
            std::abort();
        if (result == DESFire::None && (card.transactionId().size() != 4 || card.sessionKeyMac().size() != 16))
            std::abort();
        break;
    }
    case 1:
        result = card.readData(1, 0, 0, out, false);
        break;
    case 2:
        result = card.readRecords(1, 0, 1, 16, out, false);
        break;
    case 3:
        result = card.writeData(1, 0, Bytes(op & 0x78, 0x33), false, false, {});
        break;
    case 4:
        result = card.commitTransaction();
        break;
    case 5: {
        Bytes whole(data + 1, data + size);
        result = card.decodeResponse(DESFire::Mac, whole, out);
        if (out.size() > whole.size()) std::abort();
        break;
    }
    case 6: {
        const DESFire::Version v = DESFireEV2::version(std::make_shared<NFC::ISO14443>(driver));
        if (!v.uid.empty() && (v.uid.size() != 7 || v.batchNo.size() != 5)) std::abort();
        break;
    }
    default: {
        Bytes rndBenc;
        result = card.authenticateEV2FirstPart1(0, rndBenc);
        if (result == DESFire::None && rndBenc.size() != 16) std::abort();
        Bytes cardCryptogram;
        if (result == DESFire::None) result = card.authenticateEV2FirstPart2(Bytes(32, 0), cardCryptogram);
        if (result == DESFire::None && cardCryptogram.size() != 32) std::abort();
        break;
    }
    }
    if (out.size() > DESFire::MaxChainBytes) std::abort();
    if (result > 0xFF && result < 0xFFFA) std::abort();
    // The counter moves by one command at most.
    if (static_cast<uint16_t>(card.commandCounter() - counter) > 1) std::abort();
    (void)card.errorstr(result);
    return 0;
}
