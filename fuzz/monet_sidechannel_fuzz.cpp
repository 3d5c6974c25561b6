// Side-channel traffic from the Monet terminal: the input is first decoded as one frame body,
// then read as a byte stream by the transport over a preloaded socket until it is used up.
// Decoding keeps every byte (command without bit 7, status, data) and never reads out of
// range; a cut frame never yields a message and never owes more than its length announced.
#include "FuzzSocketPair.h"

#include "Log.h"
#include "TCPClient.h"
#include "terminals/Monet/SideChannelReader.h"
#include "terminals/Monet/SideChannelTransport.h"

#include <unistd.h>

#include <cstdlib>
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
    static const bool quiet = [] {
        Log::setHook([](int, const std::string&) {}, false);
        Log::setLevel(Log::Debug); // the trace runs over the same bytes
        return true;
    }();
    (void)quiet;

    const std::vector<uint8_t> body(data, data + size);
    SideChannelMsg msg(body);
    if (msg.valid()) {
        std::vector<uint8_t> again = msg.serialize();
        require(!again.empty() && again[0] == (body[0] & 0x7F));
        again[0] = body[0];
        require(again == body);
        require(msg.hasTAG(TAGs::Status) == ((body[0] & 0x80) != 0));
    } else {
        require(body.empty() || (body.size() == 1 && (body[0] & 0x80)));
    }
    (void)SideChannelReader::checkMsgResponse(std::make_shared<SideChannelMsg>(msg));

    const fuzzsocket::Preloaded input(data, size, 65536);
    require(input.ok());
    TCPClient client(::dup(input.fd()));
    SideChannelTransport transport(client);
    // Each receive takes at least one byte or ends the stream.
    for (size_t i = 0; i <= size + 1; ++i) {
        auto m = transport.receive(1);
        require(transport.owed() <= SideChannelTransport::MaxBody);
        if (m)
            require(!m->parts().empty());
        if (!client.connected())
            break;
    }
    client.close();
    return 0;
}
