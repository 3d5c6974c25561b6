// TWN4 framing: answers of any shape in each of the four modes.
#include "Twn4FuzzPort.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const int modes[] = {PRS::Binary, PRS::BinaryCrc, PRS::Ascii, PRS::AsciiCrc, PRS::Detect};
    auto input = std::make_shared<PRS::Bytes>(data + 1, data + size);
    PRS prs(std::make_unique<Twn4FuzzPort>(input), modes[data[0] % 5]);
    const PRS::Bytes request{0x20, 0xFF};
    for (int i = 0; i < 32 && !input->empty(); ++i) {
        PRS::Bytes response{0x01};
        const int r = prs.xfer(0x1001, &request, &response);
        if (r < -2 || r > 255)
            __builtin_trap();
        if (r < 0 && response != PRS::Bytes{0x01})
            __builtin_trap(); // a failed exchange leaves the response alone
    }
    return 0;
}
