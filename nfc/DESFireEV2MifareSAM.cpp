// The MIFARE SAM side of NFC::DESFireEV2: the offline-key cipher steps of EV2First and the
// SAM-computed session keys.
//
// The SAM exchanges here carry plain challenges (the deciphered RndB and the card's answer, the
// RndA || RndB' to encipher) and the session keys, so each runs hidden from the frame trace.
#include "nfc/DESFireEV2.h"

#include "nfc/MifareSAM.h"
#include "nfc/SensitiveExchange.h"

namespace NFC {

DESFire::Error DESFireEV2::samActivate(MifareSAM& sam, uint8_t samKeyNo)
{
    // Key version 0, diversified with the card's whole UID.
    return mifareSamResult(sam.activateOfflineKey(samKeyNo, 0, uid()));
}

DESFire::Error DESFireEV2::samDecipher(MifareSAM& sam, const Bytes& cipher, size_t length, Bytes& plain)
{
    // Exact blocks, used whole: a plaintext that happens to end in 80 00.. is no padding here.
    MifareSAM::ErrorCode st;
    {
        SensitiveExchange hide;
        st = sam.decipherOfflineDataWhole(cipher, plain);
    }
    if (st == MifareSAM::Success && plain.size() != length) st = MifareSAM::WrongSize;
    return mifareSamResult(st);
}

DESFire::Error DESFireEV2::samEncipher(MifareSAM& sam, const Bytes& plain, Bytes& cipher)
{
    cipher.clear();
    MifareSAM::ErrorCode st;
    {
        SensitiveExchange hide;
        st = sam.encipherOfflineData(plain, cipher);
    }
    // Whole blocks in, the same number out.
    if (st == MifareSAM::Success && cipher.size() != plain.size()) st = MifareSAM::WrongSize;
    return mifareSamResult(st);
}

DESFire::Error DESFireEV2::samCMAC(MifareSAM& sam, const Bytes& vector, Bytes& key)
{
    key.clear();
    MifareSAM::ErrorCode st;
    {
        SensitiveExchange hide;
        st = sam.generateMAC(vector, key, 16);
    }
    if (st == MifareSAM::Success && key.size() != 16) st = MifareSAM::WrongSize;
    return mifareSamResult(st);
}

} // namespace NFC
