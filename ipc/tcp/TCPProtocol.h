#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Date.h"
#include "DateTime.h"
#include "TCPClient.h"

/// The TCP service's wire protocol: short frames of L, opcode, source, data and a 16-bit
/// checksum, with no start marker and no resynchronisation. Free functions, no state: one
/// receiver that reads, validates and acknowledges a frame, one reader per command and one
/// writer per response.
namespace IPC::TCP::Protocol {

/// Source byte of every frame from the client and from the daemon.
constexpr uint8_t SourceClient = 0x00;
constexpr uint8_t SourceDaemon = 0x04;

/// One received frame; meaningful only after receive() reported success.
struct Packet {
    uint64_t length = 0;
    uint32_t opcode = 0;
    uint32_t source = 0;
    std::vector<uint8_t> data;
    uint16_t checksum = 0;
};

/// The card record of the Card found and Card info responses.
struct CardInfo {
    std::vector<uint8_t> uid;
    int type = 0;
    std::string passengerName;
    std::string studentSN;
    Date expiryDate;
    uint32_t balance = 0;
    bool blocked = false;
    Date blockDate;
    uint16_t logSize = 0;
    uint16_t logCapacity = 0;
};

/// One transaction-log entry of the Log entry response.
struct CardLogEntry {
    int32_t amount = 0;
    std::string terminalID;
    DateTime timestamp;
};

/// The checksum over the given bytes: the two's complement of their 8-bit sum, taken in 16
/// bits. The high byte is 0xFF for any non-zero sum and 0x00 only when the sum is 0.
uint16_t checksum(const uint8_t* bytes, size_t count);

/// Reads, validates and acknowledges one frame (ACK or NACK sent here). False when no first
/// byte came within 200 ms or the frame was refused. writeLock, when given, is held around the
/// ACK or NACK write only, never around the reads, so another thread's frames cannot
/// interleave with it and a slow client does not hold the lock.
bool receive(TCPClient& client, Packet& packet, std::mutex* writeLock = nullptr);
void sendNACK(TCPClient& client);

// Command readers: false, out-parameters untouched, when the data field is too short.
bool readResetCmd(const Packet& packet);
bool readSearchCmd(const Packet& packet);
bool readGetInfoCmd(const Packet& packet);
bool readGetVersionCmd(const Packet& packet);
bool readFormatCmd(const Packet& packet);
bool readDebitCmd(const Packet& packet, DateTime& timestamp, uint8_t& tickets, uint32_t& valuePerTicket,
                  std::string& terminalID, uint32_t& routeID);
bool readCreditCmd(const Packet& packet, DateTime& timestamp, Date& expiryDate, uint32_t& amount,
                   std::string& terminalID);
bool readLogEntryCmd(const Packet& packet, unsigned long& index);
bool readPersonalizeCmd(const Packet& packet, int& cardType, std::string& passengerName, std::string& studentSN,
                        Date& expiryDate);
bool readBlockCmd(const Packet& packet, Date& blockDate, int& blockReason);
bool readBuzzerCmd(const Packet& packet, int& kind);
bool readUnlockSAMCmd(const Packet& packet, int& a, int& b, int& c, std::vector<uint8_t>& rest);

// Response writers. Each sends one whole frame; the result says whether every byte went out
// (callers that do not care may ignore it). A frame not sent whole closes the client.
bool sendErrorResp(TCPClient& client, int code, const std::vector<uint8_t>& uid);
bool sendErrorResp(TCPClient& client, int code);
bool sendCardFoundResp(TCPClient& client, const CardInfo& info);
bool sendCardInfoResp(TCPClient& client, const CardInfo& info);
bool sendLogEntryResp(TCPClient& client, const CardLogEntry& entry, unsigned long index);
bool sendVersionResp(TCPClient& client, const std::string& version);
bool sendDebitOKResp(TCPClient& client);
bool sendCreditOKResp(TCPClient& client);
bool sendPersonalizeOKResp(TCPClient& client);
bool sendBlockOKResp(TCPClient& client);
bool sendFormatOKResp(TCPClient& client);
bool sendUnlockSAMOKResp(TCPClient& client);

} // namespace IPC::TCP::Protocol
