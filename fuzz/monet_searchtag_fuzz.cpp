// The Monet side channel's tap notifications as searchTag and getIdleMessages read them from
// arbitrary terminal traffic over a preloaded socket. The first input byte picks the attach
// error suppression. Every search ends with a known code, and what it fills stays within the
// frame that carried it.
#include "FuzzSocketPair.h"

#include "Log.h"
#include "TCPClient.h"
#include "terminals/Monet/SideChannelReader.h"
#include "terminals/Monet/SideChannelTransport.h"

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

using namespace MonetReader;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (Log::setHook([](int, const std::string&) {}, false), true);
    (void)quiet;
    if (size == 0)
        return 0;
    const bool suppress = data[0] & 1;
    const fuzzsocket::Preloaded input(data + 1, size - 1, 65536);
    require(input.ok());
    TCPClient client(::dup(input.fd()));
    SideChannelTransport transport(client);
    SideChannelReader reader(transport);
    static const std::set<int> codes = {GeneralError, MalformedMessage, Timeout, TapError, NonEMVcardDetected,
                                        EMVtapResult};
    for (size_t i = 0; i <= size; ++i) {
        int type = -1;
        std::vector<uint8_t> uid;
        std::vector<uint8_t> ats;
        Result result = Success;
        std::string token = "x";
        const int rc = reader.searchTag(type, uid, ats, 1, result, token, suppress);
        require(codes.count(rc) == 1);
        require(uid.size() <= 0xFF && ats.size() <= 0xFF && token.size() < 2 * 0x10000);
        if (rc == NonEMVcardDetected)
            require(type >= 0);
        if (rc == EMVtapResult)
            require(type == 512);
        if (rc != EMVtapResult)
            require(result == Success && token.empty());
        if (rc == Timeout && !client.connected())
            break;
        if (i % 4 == 3)
            (void)reader.getIdleMessages(10);
    }
    client.close();
    return 0;
}
