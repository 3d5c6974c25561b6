// DESFire answer decoding on card bytes: the first input byte picks the operation, the rest is
// a sequence of answers (one length byte, then that many bytes; length 0xFF is a failed
// exchange). Every operation must end with a status of the card or an own code, never read
// out of range, and never collect more than its chain bound.
#include "FuzzCardAnswers.h"
#include "nfc/DESFire.h"
#include "sim/nfc/FixedRandom.h"
#include "sim/nfc/ScriptedDriver.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using NFC::Bytes;
using NFC::DESFire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t op = data[0];
    size_t at = 1;
    auto driver = std::make_shared<Sim::ScriptedDriver>();
    answerFromFuzzBytes(*driver, Sim::ScriptedDriver::Op::TDX4, data, size, at);
    DESFire card(std::make_shared<NFC::ISO14443>(driver), Bytes(7, 0x04), {});

    DESFire::Error result = DESFire::None;
    Bytes out;
    switch (op % 9) {
    case 0: {
        DESFire::Version v;
        result = card.getVersion(v);
        if (result == DESFire::None && (v.uid.size() != 7 || v.batchNo.size() != 5)) std::abort();
        (void)v.toString();
        break;
    }
    case 1: {
        DESFire::FileSettings s;
        result = card.getFileSettings(op >> 4, s);
        break;
    }
    case 2: {
        std::vector<uint32_t> aids;
        result = card.getApplicationIDs(aids);
        if (aids.size() * 3 > DESFire::MaxChainBytes) std::abort();
        for (uint32_t aid : aids)
            if (aid > 0xFFFFFF) std::abort();
        break;
    }
    case 3:
        result = card.readData(1, 0, 0, out, false);
        break;
    case 4:
        result = card.readRecords(1, 0, 0, 0, out, true);
        break;
    case 5: {
        uint32_t value = 0;
        result = card.getValue(1, value, false);
        break;
    }
    case 6: {
        DESFire::KeySettings1 s1;
        DESFire::KeySettings2 s2;
        result = card.getKeySettings(s1, s2);
        uint32_t mem = 0;
        if (result == DESFire::None) result = card.freeMem(mem);
        if (mem > 0xFFFFFF) std::abort();
        break;
    }
    case 7: {
        Sim::FixedRandom rnd(Bytes(8, 0x5B));
        result = card.authenticate(static_cast<uint8_t>(0), Bytes(16, 0x00));
        if (result == DESFire::None && card.sessionKey().size() != 16) std::abort();
        break;
    }
    default:
        result = card.writeData(1, 0, Bytes(op, 0x33), false, false, {});
        break;
    }
    if (out.size() > DESFire::MaxChainBytes) std::abort();
    if (result > 0xFF && result < 0xFFFA) std::abort();
    (void)card.errorstr(result);
    return 0;
}
