#include "terminals/TlvFrame.h"

namespace TLV {

uint16_t crc16(uint16_t crc, const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ crc16_ccitt_table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

Bytes frame(const Bytes& payload)
{
    const size_t n = payload.size();
    Bytes f;
    f.reserve(n + 5);
    f.push_back(StartByte);
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n & 0xFF));
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t crc = crc16(0xFFFF, f);
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    return f;
}

const Bytes& rzPayload()
{
    static const Bytes p{0x01, 0x00, 0x01, 0x07};
    return p;
}

void traceTx(const char* prefix, const Bytes& frame)
{
    if (Log::enabled(Log::Debug))
        Log::debug("%sTX (% 3d) : %s", prefix, static_cast<int>(frame.size()), Log::cutHex(frame).c_str());
}

}  // namespace TLV
