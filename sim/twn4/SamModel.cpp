#include "sim/twn4/SamModel.h"

namespace Sim {

bool SamModel::raw(const NFC::Bytes& request, NFC::Bytes& answer)
{
    // FF, PPS0, then PPS1..PPS3 as PPS0 bits 4..6 announce them, then PCK.
    if (request.size() < 3 || request[0] != 0xFF)
        return false;
    size_t expected = 3;
    for (int bit = 4; bit <= 6; ++bit)
        if (request[1] & (1 << bit))
            ++expected;
    uint8_t pck = 0;
    for (uint8_t b : request)
        pck ^= b;
    if (request.size() != expected || pck != 0)
        return false;
    answer = request;
    return true;
}

} // namespace Sim
