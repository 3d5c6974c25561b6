#pragma once
// Cases shared by the tests of both front ends of the simulated TWN4 reader.

#include "nfc/NFCTag.h"
#include "nfc/elatec/PRS.h"

#include <cstdint>
#include <vector>

namespace Twn4Testing {

// A card identity and the tag type the driver must report for it.
struct TypingCase {
    uint8_t twn4Type;
    uint16_t atqa;
    uint8_t sak;
    NFC::Bytes ats;
    int type;
};

// Every row of the SAK table, the ATQA cases of SAK 0x20, type B and another radio standard.
inline const std::vector<TypingCase>& typingCases()
{
    static const std::vector<TypingCase> cases{
        {0x80, 0x0044, 0x00, {}, NFC::Tag::Ultralight},
        {0x80, 0x0004, 0x08, {}, NFC::Tag::MifareClassic1K},
        {0x80, 0x0004, 0x08, {0x05, 0x78}, NFC::Tag::MifarePlus2K},
        {0x80, 0x0004, 0x09, {}, NFC::Tag::MifareMini},
        {0x80, 0x0004, 0x10, {}, NFC::Tag::MifarePlus2K},
        {0x80, 0x0004, 0x11, {}, NFC::Tag::MifarePlus4K},
        {0x80, 0x0002, 0x18, {}, NFC::Tag::MifareClassic4K},
        {0x80, 0x0002, 0x18, {0x05, 0x78}, NFC::Tag::MifarePlus4K},
        {0x80, 0x0344, 0x20, {0x06, 0x75}, NFC::Tag::DESFire},
        {0x80, 0x0004, 0x20, {0x06, 0x75}, NFC::Tag::MifarePlus2K},
        {0x80, 0x0042, 0x20, {0x06, 0x75}, NFC::Tag::MifarePlus4K},
        {0x80, 0x0001, 0x20, {0x06, 0x75}, NFC::Tag::ISO14443A},
        {0x80, 0x0044, 0x28, {0x06, 0x75}, NFC::Tag::ISO14443A},
        {0x81, 0x0344, 0x20, {}, NFC::Tag::ISO14443B},
        {0x40, 0x0344, 0x20, {0x05}, NFC::Tag::Unknown},
    };
    return cases;
}

// The simulated reader answers through a pty, both ways, and a thread of the test process:
// on a busy machine that can take longer than the 100 ms a real reader is given to answer a
// mode probe. While this lives, detection waits a second for each probe; a silent line then
// takes longer to give up on.
class PatientProbes {
public:
    PatientProbes() : m_saved(PRS::probeTimeout()) { PRS::setProbeTimeout(1000); }
    ~PatientProbes() { PRS::setProbeTimeout(m_saved); }
    PatientProbes(const PatientProbes&) = delete;
    PatientProbes& operator=(const PatientProbes&) = delete;

private:
    int m_saved;
};

// For tests whose verdict does not rest on the driver's 1 s answer time-out: while this lives,
// each exchange waits 5 s for its answer, which the simulator thread and the kernel's pty
// buffers, both held back on a busy machine, may take longer than 1 s to deliver. Tests of
// late answers keep the real time-out: it is what makes an answer late.
class PatientExchanges {
public:
    PatientExchanges() : m_saved(PRS::exchangeTimeout()) { PRS::setExchangeTimeout(5000); }
    ~PatientExchanges() { PRS::setExchangeTimeout(m_saved); }
    PatientExchanges(const PatientExchanges&) = delete;
    PatientExchanges& operator=(const PatientExchanges&) = delete;

private:
    int m_saved;
};

} // namespace Twn4Testing
