// A datagram as the Monet transport receives it: framing, terminal id, body and result are
// read without going out of range. Fewer than 38 bytes give nothing and leave the id alone;
// otherwise the id is bytes 5 to 12.
#include "terminals/Monet/BprotocolReader.h"
#include "terminals/Monet/BprotocolTransport.h"

#include "Log.h"
#include "UDPClient.h"
#include "UDPServer.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace MonetReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Log::setHook([](int, const std::string&) {}, false);
        Log::setLevel(Log::Debug); // the trace runs over the same bytes
        return true;
    }();
    (void)quiet;
    static UDPClient client;
    static UDPServer server;
    BprotocolTransport transport(client, server, "127.0.0.2");
    const std::vector<uint8_t> datagram(data, data + size);
    BprotocolTransport::printBprotocolMsg(datagram, "RX");
    auto msg = transport.fromDatagram(datagram);
    std::string id;
    transport.getTerminalId(id);
    if (size < 38) {
        if (msg || id != "        ")
            std::abort();
        return 0;
    }
    if (!msg || id != std::string(datagram.begin() + 5, datagram.begin() + 13))
        std::abort();
    if (msg->messageType() != static_cast<int>(datagram[2]) - '0')
        std::abort();
    const int rc = BprotocolReader::checkMsgResponse(msg);
    if (rc < 0 || (!msg->valid() && rc != MalformedReply))
        std::abort();
    (void)msg->popFID(FID_Result);
    (void)msg->popsFID(sFID_UID);
    return 0;
}
