// Device bytes into the dispenser's serial link, and status texts into the driver's decoding.
// The first byte picks the road: 0 poll_dev until the line runs dry, 1 wait_reply, 2 the
// status text (up to its first zero byte, as the driver takes reply data). The link reads
// from a socketpair whose far end holds the bytes and then shuts down, with a short byte wait.
#include "dispenser/ELS10091Driver.h"
#include "dispenser/elx.h"

#include "FuzzSocketPair.h"


#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using Driver = vorn::Quillomat::Dispensers::EltraSistemi::ELS10091::Driver;
using vorn::Quillomat::Dispensers::Status;

namespace {

void checkReply(const elx_reply* r)
{
    if (r->type != ELX_REPLY_DATA_TYPE && r->type != ELX_REPLY_BUSY)
        std::abort();
    if (r->error > ELX_REPLY_BUDGET_SPENT)
        std::abort();
}

void statusText(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), ::strnlen(reinterpret_cast<const char*>(data), size));
    Status s;
    s.setIsActive(true);
    const auto sensors = Driver::decodeSensors(text);
    if (sensors.size() != 6)
        std::abort();
    s.setSensors(sensors);
    s.setCartridge(Driver::decodeCartridge(text));
    if (s.toJson().size() != 4)
        std::abort();
    for (char command : { Driver::Dispose, Driver::Accept, Driver::Eject, Driver::Issue }) {
        bool jammed = false;
        const ErrorCode e = Driver::mapReplyCode(command, text.empty() ? '\0' : text[0], jammed);
        if (jammed != (e == JammingError))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int road = data[0] % 3;
    ++data;
    --size;
    if (road == 2) {
        statusText(data, size);
        return 0;
    }

    const fuzzsocket::Preloaded input(data, size, 16384);
    if (!input.ok())
        return 0;

    elx_conf conf;
    init_conf(&conf, 0);
    conf.fd = input.fd();
    conf.byteTimeout = { 0, 1000 };
    conf.retries = 2;
    conf.maxPolls = 4;
    conf.pollSleepMs = 0;
    if (road == 0) {
        for (int i = 0; i < 64; ++i) {
            elx_reply* r = poll_dev(&conf, nullptr);
            if (!r)
                break;
            checkReply(r);
            release_reply(&r);
        }
    } else {
        elx_reply* out = nullptr;
        elx_reply* r = wait_reply(&conf, &out, nullptr);
        if (r != out)
            std::abort();
        if (r)
            checkReply(r);
        release_reply(&r);
    }
    return 0;
}
