/*
 * Drives a DESFire card with its native commands: a method builds a request from a command code
 * and little-endian fields, sends it over the ISO 14443 channel and turns the answer's first byte
 * into an Error and the rest into values. Short commands go through command, long reads and writes
 * through readChain and writeChain, which split data into frames joined by status AF. A host-key
 * authentication leaves a session key and a running IV; requests and answers then have to pass
 * through sessionRequest and sessionAnswer in the order the card sees them, or the two CMAC chains
 * part. Selecting an application or authenticating again drops that session. Encipherment and MACs
 * that a caller asks for by flag are passed to whichever SAM is assigned.
 */
#include "nfc/DESFire.h"

#include "Log.h"
#include "String.h"
#include "nfc/NFCCrypto.h"
#include "nfc/SensitiveExchange.h"

#include <cinttypes>
#include <map>

namespace NFC {

namespace {

// Card numbers are little-endian: identifiers, offsets, lengths and counts in 3 bytes, values
// and limits in 4.
void put(Bytes& out, uint32_t value, int width)
{
    // Lowest byte first, and bits above the width are dropped: 0x123456 in 3 bytes becomes 56 34
    // 12.
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The inverse of put. It does not check the range, so callers make sure that at + width lies
// within the answer before they call it.
uint32_t get(const Bytes& in, size_t at, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) value |= static_cast<uint32_t>(in[at + i]) << (8 * i);
    return value;
}

// The result is at most 0xFF, so a card status cannot be mistaken for the host's own codes such as
// Timeout, which start at 0xFFFA.
DESFire::Error status(uint8_t byte) { return static_cast<DESFire::Error>(byte); }

std::string hexLine(const char* label, const Bytes& bytes)
{
    return String::format("%s(%02d) %s", label, static_cast<int>(bytes.size()), String::toHex(bytes).c_str());
}

// The cryptograms of an authentication or a key change: anyone who knows or guesses the key
// (a delivered all-zero key, say) reads the challenges, the session key or the new key out of
// them, so only their length is shown.
std::string hiddenLine(const char* label, const Bytes& bytes)
{
    return String::format("%s(%02d) %s", label, static_cast<int>(bytes.size()), SensitiveExchange::Marker);
}

} // namespace

// --- records -------------------------------------------------------------------------------

uint8_t DESFire::KeySettings1::encode() const
{
    // The first flag goes in as its byte value, the others as their bits.
    return static_cast<uint8_t>((changeKeyAccessRights << 4) | static_cast<uint8_t>(allowChangeMasterKey) |
                                (freeDirectoryList ? 2 : 0) | (freeCreateDelete ? 4 : 0) |
                                (configurationChangeable ? 8 : 0));
}

// Takes apart what encode builds: the flags sit in bits 0 to 3, the change-key rights in the high
// nibble. 0xEB, for example, gives rights 14 with every flag set except freeCreateDelete.
DESFire::KeySettings1 DESFire::KeySettings1::decode(uint8_t byte)
{
    KeySettings1 s;
    s.allowChangeMasterKey = byte & 0x01;
    s.freeDirectoryList = byte & 0x02;
    s.freeCreateDelete = byte & 0x04;
    s.configurationChangeable = byte & 0x08;
    s.changeKeyAccessRights = byte >> 4;
    return s;
}

uint64_t DESFire::Version::storageSize() const
{
    // The lowest bit of the code (a size between two powers of two) is ignored.
    const unsigned exponent = hwStorageSize >> 1;
    // The code is twice the exponent of a power of two: 0x18 gives 12 and so 4096 bytes, 0x1A
    // gives 13 and 8192. Codes from 0x80 up would shift a 64-bit value by 64 or more, which C++
    // leaves undefined, so they yield 0.
    return exponent < 64 ? uint64_t{1} << exponent : 0;
}

std::string DESFire::Version::toString() const
{
    const uint64_t size = storageSize();
    const std::string name = "EV" + String::fromInteger(swMajorVersion, 10, 1, '0');
    const std::string title = String::format("DESFire %s (%" PRIu64 "K)", name.c_str(), size >> 10);
    std::string text;
    text += "--- " + title + " -------------------------\n";
    text += "UID          : " + String::toHex(uid) + "\n";
    text += String::format("Vendor ID    : NXP (%d)\n", hwVendorID);
    text += String::format("Hardware     : v%d.%d (%d/%d)\n", hwMajorVersion, hwMinorVersion, hwType, hwSubType);
    text += String::format("Software     : v%d.%d (%d/%d)\n", swMajorVersion, swMinorVersion, swType, swSubType);
    text += String::format("Storage size : %" PRIu64 " byte(s)\n", size);
    // The date bytes hold decimal digits in their nibbles, so they are printed in hex: year 0x14
    // and week 0x05 come out as 2014 (wk 5).
    text += "Production   : " + String::format("20%x (wk %x)", productionYear, productionWeek) + "\n";
    text += String::format("Protocol     : %d\n", swProtocol);
    text += std::string(46, '-');
    return text;
}

// --- object and framing ----------------------------------------------------------------------

DESFire::DESFire(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats)
    : Tag(std::move(channel), Tag::DESFire, std::move(uid), std::move(ats)), m_defaultKey(16, 0x00)
{
}

DESFire::~DESFire()
{
    // The key bytes are overwritten while the vector still has its length; clear() alone would
    // only set the size to zero.
    m_sessionKey.assign(m_sessionKey.size(), 0);
    m_sessionKey.clear();
    m_mifareSam.reset();
    m_zqSam.reset();
}

// A lone status byte is returned as it is, whatever the minimum, because a refusal carries no
// data. None can therefore come back for an answer shorter than the minimum, and callers that
// index into the data check the size once more.
DESFire::Error DESFire::checkResponse(const Bytes& response, size_t minimum)
{
    if (response.empty()) return InvalidResponseSize;
    if (response.size() == 1) return status(response[0]);
    if (response.size() < minimum) return InvalidResponseSize;
    return status(response[0]);
}

// None means only that an answer arrived; the card's verdict is still in response[0]. None is 0,
// which lets callers write the test as an if with a declaration.
DESFire::Error DESFire::transceive(const Bytes& request, Bytes& response)
{
    response.clear();
    if (!m_iso14443->TDX4(request, response)) return Timeout;
    return None;
}

// For commands whose answer matters only by its status. A transport or CMAC failure takes
// precedence over what the card said.
DESFire::Error DESFire::simpleCommand(const Bytes& request)
{
    Bytes response;
    const Error st = command(request, response);
    if (st != None) return st;
    return checkResponse(response, 1);
}

DESFire::Error DESFire::sessionTransceive(const Bytes& request, Bytes& response)
{
    // A lost exchange leaves the card's chain where the host cannot follow it.
    if (transceive(request, response) == None) return None;
    endSession();
    return Timeout;
}

// Returns None when the exchange and its CMAC are in order, even if the card refused the command,
// so callers still have to look at response[0]. In a session the CMAC is checked and cut off, so
// they see the same layout with and without one.
DESFire::Error DESFire::command(const Bytes& request, Bytes& response)
{
    const bool open = m_sessionOpen;
    // The request has to enter the chain before the answer does, since the answer's CMAC continues
    // from the IV this leaves.
    if (open) sessionRequest(request);
    if (const Error tst = sessionTransceive(request, response)) return tst;
    if (!open || response.empty()) return None;
    Bytes data(response.begin() + 1, response.end());
    const Error st = sessionAnswer(status(response[0]), data);
    // sessionAnswer hands an acceptable status back unchanged. A different value is the host's own
    // finding, a missing or mismatching CMAC, and outranks the card's status.
    if (st != status(response[0])) return st;
    // The status byte stays in front and the data returns without its CMAC: an answer of 1 + 3 + 8
    // bytes shrinks to 4.
    response.resize(1);
    response.insert(response.end(), data.begin(), data.end());
    return None;
}

// Appends to data and leaves earlier content in front. On an error the part received so far stays
// in the vector, so the caller must go by the result and not by the size.
DESFire::Error DESFire::readChain(Bytes request, Bytes& data)
{
    size_t collected = 0;
    const size_t before = data.size();
    const bool open = m_sessionOpen;
    // Only the command itself enters the chain. The AF requests that fetch further frames are not
    // part of the CMAC.
    if (open) sessionRequest(request);
    for (size_t frames = 1;; ++frames) {
        Bytes response;
        if (const Error tst = sessionTransceive(request, response)) return tst;
        if (response.empty()) return InvalidResponseSize;
        const Error st = status(response[0]);
        // An error in the middle of a chain ends the session, as it does for a single-frame
        // command in sessionAnswer.
        if (st != None && st != AdditionalFrame) {
            endSession();
            return st;
        }
        collected += response.size() - 1;
        // Checked before the bytes are added, so one call cannot grow data by more than
        // MaxChainBytes, however long the card keeps sending.
        if (collected > MaxChainBytes) return InvalidResponseSize;
        data.insert(data.end(), response.begin() + 1, response.end());
        if (st == None) {
            if (!open) return None;
            // The CMAC follows the last data byte, across the frames.
            Bytes fresh(data.begin() + static_cast<long>(before), data.end());
            const Error sst = sessionAnswer(None, fresh);
            // Puts the stripped copy in place of the raw bytes, so the CMAC does not reach the
            // caller as file data. This happens on a mismatch too; the returned error is then what
            // marks the data as unverified.
            data.resize(before);
            data.insert(data.end(), fresh.begin(), fresh.end());
            return sst;
        }
        // Byte counting alone would not stop a card that keeps answering AF with no data, so the
        // number of exchanges is bounded as well.
        if (frames >= MaxChainFrames) return InvalidResponseSize;
        request = {AdditionalFrame};
    }
}

// Sends header and payload in as many frames as needed and leaves the last answer in answer,
// status first and without CMAC. An empty payload still sends one frame with the header alone.
DESFire::Error DESFire::writeChain(const Bytes& header, const Bytes& payload, Bytes& answer)
{
    // The limit counts the header or the AF byte too. After the 8-byte header of writeData the
    // first frame takes 52 bytes and later ones 59, so a payload of 120 goes out as 52 + 59 + 9.
    // The header must not be longer than this limit, or the unsigned subtraction for the room
    // would wrap.
    constexpr size_t MaxFrame = 60;
    size_t sent = 0;
    Bytes request = header;
    const bool open = m_sessionOpen;
    // The CMAC runs over the command as one piece, without the AF bytes that the framing puts in
    // between.
    if (open) sessionRequest(Crypto::concat(header, payload));
    for (;;) {
        const size_t room = MaxFrame - request.size();
        const size_t n = std::min(room, payload.size() - sent);
        request.insert(request.end(), payload.begin() + sent, payload.begin() + sent + n);
        sent += n;
        if (const Error tst = sessionTransceive(request, answer)) return tst;
        if (answer.empty()) return InvalidResponseSize;
        const Error st = status(answer[0]);
        // The last piece has gone out, so this status is the card's verdict on the whole write. An
        // AF here is returned as it is and does not count as success.
        if (sent == payload.size()) {
            if (!open) return st;
            Bytes data(answer.begin() + 1, answer.end());
            const Error sst = sessionAnswer(st, data);
            answer.resize(1);
            answer.insert(answer.end(), data.begin(), data.end());
            return sst;
        }
        // Data left to send: only AF lets it go on. A card that says 00 here has not taken
        // the whole write, so that is no success.
        if (st != AdditionalFrame) endSession();
        if (st == None) return InvalidResponseSize;
        if (st != AdditionalFrame) return st;
        request = {AdditionalFrame};
    }
}

// --- applications and card -----------------------------------------------------------------

DESFire::Error DESFire::selectApplication(uint32_t aid)
{
    Bytes request{0x5A};
    // The identifier goes out low byte first: 0x123456 is sent as 5A 56 34 12.
    put(request, aid, 3);
    // A select ends the card's session whatever it answers: its answer carries no CMAC.
    endSession();
    return simpleCommand(request);
}

DESFire::Error DESFire::createApplication(uint32_t aid, const KeySettings1& settings1, const KeySettings2& settings2)
{
    Bytes request{0xCA};
    put(request, aid, 3);
    request.push_back(settings1.encode());
    // Two fields share the byte, the key count in the low nibble and the key type in the top two
    // bits. Five keys with type 0x80 give 0x85; bits outside the two masks are dropped.
    request.push_back(static_cast<uint8_t>((settings2.numberOfKeys & 0x0F) | (settings2.keyType & 0xC0)));
    return simpleCommand(request);
}

DESFire::Error DESFire::deleteApplication(uint32_t aid)
{
    Bytes request{0xDA};
    put(request, aid, 3);
    return simpleCommand(request);
}

// Appends to aids without clearing it first. The list can span several frames and an identifier
// may straddle two of them, so it is cut up only after the chain has been joined.
DESFire::Error DESFire::getApplicationIDs(std::vector<uint32_t>& aids)
{
    Bytes data;
    const Error st = readChain({0x6A}, data);
    if (st != None) {
        // Identifiers that arrived whole before the failure are still handed over, together with
        // the error.
        for (size_t i = 0; i + 3 <= data.size(); i += 3) aids.push_back(get(data, i, 3));
        return st;
    }
    for (size_t i = 0; i + 3 <= data.size(); i += 3) aids.push_back(get(data, i, 3));
    // Whole identifiers only: what came before a broken one stays delivered.
    return data.size() % 3 == 0 ? None : InvalidResponseSize;
}

DESFire::Error DESFire::getFileIDs(Bytes& fileIDs)
{
    Bytes response;
    if (const Error tst = command({0x6F}, response)) return tst;
    const Error st = checkResponse(response, 1);
    if (st != None) return st;
    // Replaces the caller's list, unlike getApplicationIDs, which appends. Each data byte is one
    // file number, and an application without files gives an empty list.
    fileIDs.assign(response.begin() + 1, response.end());
    return None;
}

DESFire::Error DESFire::getKeySettings(KeySettings1& settings1, KeySettings2& settings2)
{
    Bytes response;
    if (const Error tst = command({0x45}, response)) return tst;
    const Error st = checkResponse(response, 3);
    if (st != None) return st;
    // Needed despite the minimum above, because checkResponse lets a lone 00 through as None and
    // the next lines read two data bytes.
    if (response.size() < 3) return InvalidResponseSize;
    settings1 = KeySettings1::decode(response[1]);
    settings2.numberOfKeys = response[2];
    return None;
}

// Collects the record from three frames. The hardware and software fields are written as their
// frames arrive, so after an error version may be partly filled.
DESFire::Error DESFire::getVersion(Version& version)
{
    Bytes response;
    const bool open = m_sessionOpen;
    // Entered once for the whole command; the two AF requests that follow stay out of the chain,
    // as in readChain.
    if (open) sessionRequest({0x60});
    Bytes all; // what the session's CMAC covers
    // The hardware and software frames share one layout: vendor, type, subtype, major, minor,
    // storage size, protocol.
    auto part = [&](uint8_t code, std::initializer_list<uint8_t*> fields) -> Error {
        if (transceive({code}, response) != None) return Timeout;
        Error st = checkResponse(response, 8);
        // A card that ends the exchange here has not sent the whole record: no success.
        if (st == None) return InvalidResponseSize;
        if (st != AdditionalFrame) return st;
        if (response.size() < 8) return InvalidResponseSize;
        size_t i = 1;
        // The seven fields take bytes 1 to 7, which the size check just above guarantees.
        for (uint8_t* field : fields) *field = response[i++];
        all.insert(all.end(), response.begin() + 1, response.end());
        return None;
    };
    Error st = part(0x60, {&version.hwVendorID, &version.hwType, &version.hwSubType, &version.hwMajorVersion,
                           &version.hwMinorVersion, &version.hwStorageSize, &version.hwProtocol});
    if (st != None) return st;
    st = part(AdditionalFrame, {&version.swVendorID, &version.swType, &version.swSubType, &version.swMajorVersion,
                                &version.swMinorVersion, &version.swStorageSize, &version.swProtocol});
    if (st != None) return st;

    if (transceive({AdditionalFrame}, response) != None) return Timeout;
    // Status, 7 bytes of UID, 5 of batch number, week and year make 15. In a session the 8 bytes
    // of the CMAC follow, for 23.
    st = checkResponse(response, 15);
    if (st != None) return st;
    if (response.size() < 15) return InvalidResponseSize;
    if (open) {
        all.insert(all.end(), response.begin() + 1, response.end());
        const size_t before = all.size();
        if (const Error sst = sessionAnswer(None, all)) return sst;
        // sessionAnswer shortened the joined data, not this frame, so the same number of bytes is
        // taken off here: 36 joined bytes become 28, and the frame goes from 23 to 15.
        response.resize(response.size() - (before - all.size()));
    }
    version.uid.assign(response.begin() + 1, response.begin() + 8);
    version.batchNo.assign(response.begin() + 8, response.begin() + 13);
    version.productionWeek = response[13];
    version.productionYear = response[14];
    return None;
}

// Delivers the bytes after the status as the card sent them. In a session they are still
// enciphered, and nothing here deciphers them.
DESFire::Error DESFire::getCardUID(Bytes& uid)
{
    Bytes response;
    const bool open = m_sessionOpen;
    // The request moves the chain as usual, but the answer does not go through sessionAnswer: it
    // is enciphered and its tail is no CMAC to be checked.
    if (open) sessionRequest({0x51});
    if (transceive({0x51}, response) != None) return Timeout;
    const Error st = checkResponse(response, 5);
    if (st != None) return st;
    if (response.size() < 5) return InvalidResponseSize;
    uid.assign(response.begin() + 1, response.end());
    // An enciphered answer: the chain goes on from its last cipher block.
    if (open && uid.size() >= 8) m_sessionIV.assign(uid.end() - 8, uid.end());
    return None;
}

DESFire::Error DESFire::freeMem(uint32_t& size)
{
    Bytes response;
    if (const Error tst = command({0x6E}, response)) return tst;
    const Error st = checkResponse(response, 4);
    if (st != None) return st;
    if (response.size() < 4) return InvalidResponseSize;
    // The free memory arrives as a 3-byte number right after the status, hence the minimum of 4.
    size = get(response, 1, 3);
    return None;
}

DESFire::Error DESFire::format() { return simpleCommand({0xFC}); }

// --- files -----------------------------------------------------------------------------------

DESFire::Error DESFire::getFileSettings(uint8_t fileNo, FileSettings& settings)
{
    Bytes response;
    if (const Error tst = command({0xF5, fileNo}, response)) return tst;
    const Error st = checkResponse(response, 5);
    if (st != None) return st;
    if (response.size() < 5) return InvalidResponseSize;
    const uint32_t type = response[1];
    switch (type) {
    case 0:
    case 1:
        if (response.size() < 8) return InvalidResponseSize;
        settings.fileSize = get(response, 5, 3);
        break;
    case 2:
        // Five common bytes, three 4-byte numbers and one flag make 18.
        if (response.size() < 18) return InvalidResponseSize;
        settings.lowerLimit = get(response, 5, 4);
        settings.upperLimit = get(response, 9, 4);
        settings.limitedCreditValue = get(response, 13, 4);
        settings.limitedCreditEnabled = response[17] != 0;
        break;
    case 3:
    case 4:
        // Five common bytes and three 3-byte numbers make 14.
        if (response.size() < 14) return InvalidResponseSize;
        settings.recordSize = get(response, 5, 3);
        settings.maxRecords = get(response, 8, 3);
        settings.currentRecords = get(response, 11, 3);
        break;
    // An unknown type is not an error: the common fields are still filled in.
    default:
        break;
    }
    settings.fileType = type;
    settings.commSet = static_cast<FileCommSet>(response[2]);
    // Low byte first, matching how put sends them: the bytes 30 EE become 0xEE30.
    settings.accessRights = static_cast<uint16_t>(response[3] | (response[4] << 8));
    return None;
}

DESFire::Error DESFire::setFileSettings(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights)
{
    Bytes request{0x5F, fileNo, static_cast<uint8_t>(commSet)};
    put(request, accessRights, 2);
    return simpleCommand(request);
}

namespace {

// The five bytes that the create commands begin with. The order is fixed by the command layout,
// and type-specific fields are appended behind it.
Bytes fileHeader(uint8_t code, uint8_t fileNo, DESFire::FileCommSet commSet, uint16_t accessRights)
{
    Bytes request{code, fileNo, static_cast<uint8_t>(commSet)};
    put(request, accessRights, 2);
    return request;
}

// Data and backup files: header and a 3-byte size.
Bytes dataFile(uint8_t code, uint8_t fileNo, DESFire::FileCommSet commSet, uint16_t accessRights, uint32_t size)
{
    Bytes request = fileHeader(code, fileNo, commSet, accessRights);
    put(request, size, 3);
    return request;
}

// Linear and cyclic record files: header, record size and record count.
Bytes recordFile(uint8_t code, uint8_t fileNo, DESFire::FileCommSet commSet, uint16_t accessRights,
                 uint32_t recordSize, uint32_t maxRecords)
{
    Bytes request = fileHeader(code, fileNo, commSet, accessRights);
    put(request, recordSize, 3);
    put(request, maxRecords, 3);
    return request;
}

} // namespace

DESFire::Error DESFire::createDataFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t size)
{
    return simpleCommand(dataFile(0xCD, fileNo, commSet, accessRights, size));
}

DESFire::Error DESFire::createBackupFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t size)
{
    return simpleCommand(dataFile(0xCB, fileNo, commSet, accessRights, size));
}

DESFire::Error DESFire::createValueFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                       uint32_t lowerLimit, uint32_t upperLimit, uint32_t value,
                                       bool limitedCreditEnabled, bool freeGetValue)
{
    // Five bytes of header, three 4-byte numbers and the flag byte make a request of 18 bytes.
    Bytes request = fileHeader(0xCC, fileNo, commSet, accessRights);
    put(request, lowerLimit, 4);
    put(request, upperLimit, 4);
    put(request, value, 4);
    // Bit 0 is the limited credit and bit 1 the free reading of the value, so both together send
    // 3.
    request.push_back(static_cast<uint8_t>(static_cast<uint8_t>(limitedCreditEnabled) | (freeGetValue ? 2 : 0)));
    return simpleCommand(request);
}

DESFire::Error DESFire::createLinearRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                              uint32_t recordSize, uint32_t maxRecords)
{
    return simpleCommand(recordFile(0xC1, fileNo, commSet, accessRights, recordSize, maxRecords));
}

DESFire::Error DESFire::createCyclicRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                              uint32_t recordSize, uint32_t maxRecords)
{
    return simpleCommand(recordFile(0xC0, fileNo, commSet, accessRights, recordSize, maxRecords));
}

DESFire::Error DESFire::deleteFile(uint8_t fileNo) { return simpleCommand({0xDF, fileNo}); }

// --- file data and values ----------------------------------------------------------------------

namespace {

// Deciphers only what this read appended: bytes the caller had in the vector before are no
// ciphertext of this card and stay in front, untouched.
DESFire::Error decipherRead(DESFire& card, Bytes& data, size_t before, unsigned length)
{
    // decipherData works in place on a whole vector, so the new bytes are copied out first. If it
    // fails, data still holds them enciphered.
    Bytes fresh(data.begin() + static_cast<long>(before), data.end());
    const DESFire::Error st = card.decipherData(fresh, length);
    if (st != DESFire::None) return st;
    data.resize(before);
    data.insert(data.end(), fresh.begin(), fresh.end());
    return DESFire::None;
}

} // namespace

// Appends to data. The length serves twice, as the count asked of the card and as the plain length
// handed to the decipherment, since the ciphertext can be longer.
DESFire::Error DESFire::readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& data, bool decipher)
{
    Bytes request{0xBD, fileNo};
    put(request, offset, 3);
    put(request, length, 3);
    const size_t before = data.size();
    if (decipher && m_zqSam) {
        // The ZQ SAM deciphers from the session's running IV, which the card moves on with
        // this command: the command passes the SAM's MAC so that both stay in step.
        Bytes mac;
        // Run for its effect on the SAM; the MAC itself is thrown away and not sent. It has to
        // come before the read, or the SAM would decipher from an IV the card has already left.
        const Error st = generateMAC(request, mac);
        if (st != None) return st;
    }
    const Error st = readChain(request, data);
    if (st != None || !decipher) return st;
    return decipherRead(*this, data, before, length);
}

// Unlike in readData, length does not go to the card, which is asked for a number of records. It
// is used only for the decipherment, so without decipher its value has no effect.
DESFire::Error DESFire::readRecords(uint8_t fileNo, uint32_t offset, uint32_t count, uint32_t length, Bytes& data,
                                    bool decipher)
{
    Bytes request{0xBB, fileNo};
    put(request, offset, 3);
    put(request, count, 3);
    const size_t before = data.size();
    if (decipher && m_zqSam) {
        // The ZQ SAM deciphers from the session's running IV, which the card moves on with
        // this command: the command passes the SAM's MAC so that both stay in step.
        Bytes mac;
        const Error st = generateMAC(request, mac);
        if (st != None) return st;
    }
    const Error st = readChain(request, data);
    if (st != None || !decipher) return st;
    return decipherRead(*this, data, before, length);
}

// Enciphers first and then takes the MAC over the ciphertext, the reverse of writeRecord. A
// non-empty macBytes is sent as given in place of a computed MAC.
DESFire::Error DESFire::writeData(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac,
                                  const Bytes& macBytes)
{
    Bytes header{0x3D, fileNo};
    put(header, offset, 3);
    // The card is told the plain length. Padding and MAC lengthen the payload further down but
    // must not be counted here.
    put(header, static_cast<uint32_t>(data.size()), 3);
    Bytes payload = data;
    if (encipher) {
        const Error st = encipherData(payload, 0);
        if (st != None) return st;
    }
    if (mac) {
        Bytes m = macBytes;
        if (m.empty()) {
            const Error st = generateMAC(macInput(header, payload), m);
            if (st != None) return st;
        }
        payload.insert(payload.end(), m.begin(), m.end());
    }
    Bytes answer;
    const Error st = writeChain(header, payload, answer);
    // Only an accepted write has a MAC worth checking; a refusal is returned with its own status.
    if (st == None && mac) return verifyAnswerMAC(answer);
    return st;
}

DESFire::Error DESFire::writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac)
{
    Bytes header{0x3B, fileNo};
    put(header, offset, 3);
    put(header, static_cast<uint32_t>(data.size()), 3);
    Bytes payload = data;
    // MAC first, then encipherment over data and MAC together.
    if (mac) {
        Bytes m;
        // Computed while the payload is still plain, because the encipherment below changes it in
        // place.
        const Error st = generateMAC(macInput(header, data), m);
        if (st != None) return st;
        payload.insert(payload.end(), m.begin(), m.end());
    }
    if (encipher) {
        const Error st = encipherData(payload, 0);
        if (st != None) return st;
    }
    Bytes answer;
    const Error st = writeChain(header, payload, answer);
    if (st == None && mac) return verifyAnswerMAC(answer);
    return st;
}

DESFire::Error DESFire::getValue(uint8_t fileNo, uint32_t& value, bool decipher)
{
    Bytes response;
    if (const Error tst = command({0x6C, fileNo}, response)) return tst;
    const Error st = checkResponse(response, 5);
    if (st != None) return st;
    Bytes data(response.begin() + 1, response.end());
    if (decipher) {
        // The value has 4 plain bytes. The ciphertext may be longer, so the size is tested again
        // on what the decipherment leaves.
        const Error dst = decipherData(data, 4);
        if (dst != None) return dst;
    }
    if (data.size() < 4) return InvalidResponseSize;
    value = get(data, 0, 4);
    return None;
}

// The shared body of credit and debit, which differ only in the command code. A credit of 100 to
// file 1, neither enciphered nor MACed, is sent as 0C 01 64 00 00 00.
DESFire::Error DESFire::changeValue(uint8_t code, uint8_t fileNo, uint32_t value, bool encipher, bool mac,
                                    bool reloadMac, const Bytes& macBytes)
{
    Bytes v;
    put(v, value, 4);
    if (encipher) {
        const Error st = encipherData(v, 0);
        if (st != None) return st;
    }
    Bytes request{code, fileNo};
    request.insert(request.end(), v.begin(), v.end());
    if (mac) {
        Bytes m = macBytes;
        if (m.empty()) {
            // The reload MAC takes code, file number and value as they are sent. The ordinary one
            // goes through macInput, which may leave the first two out.
            const Error st = reloadMac ? generateMACforReload(request, m) : generateMAC(macInput({code, fileNo}, v), m);
            if (st != None) return st;
        }
        request.insert(request.end(), m.begin(), m.end());
    }
    Bytes answer;
    if (const Error tst = command(request, answer)) return tst;
    const Error st = checkResponse(answer, 1);
    if (st == None && mac) return verifyAnswerMAC(answer);
    return st;
}

// In a native session the MAC covers the payload alone, otherwise the command header as well. For
// a credit that is the value field against code, file number and value field.
Bytes DESFire::macInput(const Bytes& header, const Bytes& payload) const
{
    return m_nativeSession ? payload : Crypto::concat(header, payload);
}

DESFire::Error DESFire::verifyAnswerMAC(const Bytes& answer)
{
    // A card in a native session answers a MACed command with its status alone.
    if (m_nativeSession && answer.size() == 1) return None;
    // The whole answer is passed on, status byte included.
    return verifyMAC(answer);
}

DESFire::Error DESFire::credit(uint8_t fileNo, uint32_t value, bool encipher, bool mac, bool reloadMac,
                               const Bytes& macBytes)
{
    return changeValue(0x0C, fileNo, value, encipher, mac, reloadMac, macBytes);
}

DESFire::Error DESFire::debit(uint8_t fileNo, uint32_t value, bool encipher, bool mac, bool reloadMac,
                              const Bytes& macBytes)
{
    return changeValue(0xDC, fileNo, value, encipher, mac, reloadMac, macBytes);
}

// Does not go through changeValue: the value is always handed to encipherData, and no MAC is
// added.
DESFire::Error DESFire::limitedCredit(uint8_t fileNo, uint32_t value)
{
    Bytes v;
    put(v, value, 4);
    const Error st = encipherData(v, 0);
    if (st != None) return st;
    Bytes request{0x1C, fileNo};
    request.insert(request.end(), v.begin(), v.end());
    return simpleCommand(request);
}

DESFire::Error DESFire::clearRecordFile(uint8_t fileNo) { return simpleCommand({0xEB, fileNo}); }

DESFire::Error DESFire::commitTransaction() { return simpleCommand({0xC7}); }

DESFire::Error DESFire::abortTransaction() { return simpleCommand({0xA7}); }

// --- authentication ----------------------------------------------------------------------------

DESFire::Error DESFire::authenticate(uint8_t desKeyNo, uint8_t samKeyNo, uint8_t authMode, bool cascadePrefix,
                                     uint8_t samKeyVer)
{
    // Dropped before the branches below, so a failed authentication cannot leave the key of an
    // earlier one in use.
    m_sessionKey.clear();
    endSession();
    // With both SAMs assigned this one is used. encipherData, decipherData, generateMAC and
    // verifyMAC choose in the same order, so a session stays with the SAM that opened it.
    if (m_mifareSam) return authenticate_MifareSAM(desKeyNo, samKeyNo, authMode, cascadePrefix, samKeyVer);
    if (m_zqSam) return authenticate_ZQsam(desKeyNo, samKeyNo);
    // No SAM: the card's key 0 under the default key, whatever key numbers were asked.
    return authenticate(static_cast<uint8_t>(0), m_defaultKey);
}

// Mutual proof of the key in two exchanges: the card sends RndB enciphered, the host returns its
// own RndA with RndB rotated by one byte, and the card answers with RndA rotated. Only when that
// matches are the session key stored and the session opened; every earlier return leaves both
// absent.
DESFire::Error DESFire::authenticate(uint8_t keyNo, const Bytes& key)
{
    m_sessionKey.clear();
    // Whatever comes of it, the card's old session is gone.
    endSession();
    // A key the cipher cannot use would send a cryptogram of nothing.
    if (key.size() != 16 && key.size() != 24) return UnknownError;

    // Held until the function returns, so both exchanges fall within its lifetime.
    SensitiveExchange hide;
    Bytes response;
    if (transceive({0x1A, keyNo}, response) != None) return Timeout;
    Error st = checkResponse(response, 9);
    // 00 here would end the exchange without a challenge: that is no authentication.
    if (st == None) return InvalidResponseSize;
    if (st != AdditionalFrame) return st;
    if (response.size() < 9) return InvalidResponseSize;

    // One CBC chain from a zero vector through all three cipher steps.
    Crypto crypto(Crypto::CBC_3DES, key);
    const Bytes rndBenc(response.begin() + 1, response.begin() + 9);
    // The cipher object carries its chaining state from one call to the next, so the decrypt,
    // encrypt and decrypt calls have to stay in this order and on this one object.
    Bytes rndB = crypto.decrypt(rndBenc);
    Bytes rndBrot = Crypto::rotateLeft(rndB, 1);
    const Bytes rndA = Crypto::random(8);
    const Bytes rndARndBenc = crypto.encrypt(Crypto::concat(rndA, rndBrot));
    rndBrot.assign(rndBrot.size(), 0);
    ::Log::debug("%s", hiddenLine("-- RndB_enc     : ", rndBenc).c_str());
    ::Log::debug("%s", hiddenLine("-- RndARndB_enc : ", rndARndBenc).c_str());

    Bytes request{AdditionalFrame};
    request.insert(request.end(), rndARndBenc.begin(), rndARndBenc.end());
    if (transceive(request, response) != None) return Timeout;
    st = checkResponse(response, 9);
    if (st != None) return st;
    if (response.size() < 9) return InvalidResponseSize;

    const Bytes rndAenc(response.begin() + 1, response.end());
    ::Log::debug("%s", hiddenLine("-- RndA_enc     : ", rndAenc).c_str());
    // The card rotated RndA left by one byte before enciphering it, so 01 02 ... 08 comes back as
    // 02 ... 08 01. Rotating right restores the order for the comparison.
    const Bytes rndAcard = Crypto::rotateRight(crypto.decrypt(rndAenc), 1);
    // The card's own status for a failed authentication.
    if (rndAcard != rndA) return AuthenticationError;
    m_sessionKey = generateSessionKey(key, rndA, rndB);
    rndB.assign(rndB.size(), 0);
    // From here on command, readChain and writeChain expect a CMAC on answers. The chain starts at
    // zero, and the key number is kept so that changeKeyCrypto can tell when the session's own key
    // is replaced.
    m_sessionOpen = true;
    m_sessionKeyNo = keyNo;
    m_sessionIV.assign(8, 0x00);
    return None;
}

// The first exchange of an authentication on its own: sends the given command and hands back the 8
// bytes after the status as they came. The card then waits for the second half, which cardResponse
// sends.
DESFire::Error DESFire::cardChallenge(uint8_t cmd, uint8_t keyNo, Bytes& challenge)
{
    endSession();
    SensitiveExchange hide;
    Bytes response;
    if (transceive({cmd, keyNo}, response) != None) return Timeout;
    const Error st = checkResponse(response, 1);
    // 00 in place of the challenge ends the exchange unauthenticated: that is no success.
    if (st == None) return InvalidResponseSize;
    if (st != AdditionalFrame) return st;
    if (response.size() < 9) return InvalidResponseSize;
    challenge.assign(response.begin() + 1, response.begin() + 9);
    return None;
}

// The second exchange. The cryptogram must hold at least 16 bytes, of which the first 16 are sent.
DESFire::Error DESFire::cardResponse(const Bytes& cryptogram, Bytes& answer)
{
    SensitiveExchange hide;
    Bytes request{AdditionalFrame};
    request.insert(request.end(), cryptogram.begin(), cryptogram.begin() + 16);
    Bytes response;
    if (transceive(request, response) != None) return Timeout;
    const Error st = checkResponse(response, 1);
    // AF is accepted beside 00, so an answer that announces a further frame still delivers its 8
    // bytes. The size check below catches either status coming without them.
    if (st != None && st != AdditionalFrame) return st;
    if (response.size() < 9) return InvalidResponseSize;
    answer.assign(response.begin() + 1, response.begin() + 9);
    return None;
}

// Builds 16 bytes from the two random numbers, starting with the first four of each. Random
// numbers shorter than 4 bytes give an empty key, which the rest of the class reads as no session
// key.
Bytes DESFire::generateSessionKey(const Bytes& key, const Bytes& rndA, const Bytes& rndB)
{
    if (rndA.size() < 4 || rndB.size() < 4) return {};
    Bytes session(rndA.begin(), rndA.begin() + 4);
    session.insert(session.end(), rndB.begin(), rndB.begin() + 4);
    // For a single-DES key the second half repeats the first, A0-3 B0-3 A0-3 B0-3, so that 3DES
    // with it amounts to single DES. Other keys give A0-3 B0-3 A4-7 B4-7 from 8-byte numbers.
    if (key.size() >= 16 && Crypto::isSingleDESKey(key)) {
        session.insert(session.end(), rndA.begin(), rndA.begin() + 4);
        session.insert(session.end(), rndB.begin(), rndB.begin() + 4);
    } else {
        session.insert(session.end(), rndA.end() - 4, rndA.end());
        session.insert(session.end(), rndB.end() - 4, rndB.end());
    }
    return session;
}

DESFire::Error DESFire::authForReload(uint8_t desKeyNo, uint8_t key, uint8_t VKSETissuer, const Bytes& divinput,
                                      uint8_t trt, const Bytes& transCnt, const Bytes& balanceOrPriceAmt,
                                      const Bytes& nativeCMD, Bytes& out)
{
    // Reload exists only with the ZQ SAM, so a MIFARE SAM alone is not enough.
    if (!m_zqSam) return UnknownError;
    return reload_ZQcard(desKeyNo, key, VKSETissuer, divinput, trt, transCnt, balanceOrPriceAmt, nativeCMD, out);
}

// --- secure messaging ------------------------------------------------------------------------

Bytes DESFire::encodeDataEV1Full(const Bytes& value, const Bytes& header)
{
    // Without a session key the value comes back unenciphered. changeKey and changeKeySettings
    // therefore test for the key before they call this.
    if (m_sessionKey.empty()) return value;
    // The checksum covers the command header too, although the header travels in the clear, which
    // ties the ciphertext to this command.
    const uint32_t crc = Crypto::crc32(Crypto::concat(header, value));
    ::Log::debug("Encoding data for EV1 secure messaging");
    ::Log::debug("%s", hexLine("-- Header  : ", header).c_str());
    Bytes plain = value;
    // The checksum follows the value and zeros fill up the last block: a 16-byte key gives 16 + 4
    // = 20, padded to 24, and one settings byte gives 5, padded to 8.
    put(plain, crc, 4);
    while (plain.size() % 8) plain.push_back(0x00);
    // The session's chain goes on from its running IV (zero right after the authentication);
    // without an open session, a fresh chain.
    Bytes first = plain;
    // The new cipher object below starts from a zero vector. XORing the IV into the first block by
    // hand has the same effect as starting CBC from that IV.
    if (m_sessionOpen)
        for (size_t i = 0; i < 8 && i < first.size(); ++i) first[i] ^= m_sessionIV[i];
    Crypto crypto(Crypto::CBC_3DES, m_sessionKey);
    Bytes cipher = crypto.encrypt(first);
    first.assign(first.size(), 0);
    // The last cipher block becomes the next IV, as it does on the card. This is why
    // encipheredCommand does not call sessionRequest for the same request.
    if (m_sessionOpen && cipher.size() >= 8) m_sessionIV.assign(cipher.end() - 8, cipher.end());
    plain.assign(plain.size(), 0);
    ::Log::debug("-- Cipher  : (%d) %s", static_cast<int>(cipher.size()), SensitiveExchange::Marker);
    return cipher;
}

// With no SAM assigned the data stays as it is and None is returned, so None does not show that
// anything was enciphered.
DESFire::Error DESFire::encipherData(Bytes& data, int option)
{
    if (m_mifareSam) return encipherData_MifareSAM(data, option);
    if (m_zqSam) return encipherData_ZQsam(data, option);
    return None;
}

DESFire::Error DESFire::decipherData(Bytes& data, unsigned length)
{
    if (m_mifareSam) return decipherData_MifareSAM(data, length);
    if (m_zqSam) return decipherData_ZQsam(data, length);
    return None;
}

// Without a SAM mac is left untouched, so a caller's empty vector stays empty and adds nothing to
// the request.
DESFire::Error DESFire::generateMAC(const Bytes& data, Bytes& mac)
{
    if (m_mifareSam) return generateMAC_MifareSAM(data, mac);
    if (m_zqSam) return generateMAC_ZQsam(data, mac);
    return None;
}

DESFire::Error DESFire::generateMACforReload(const Bytes& data, Bytes& mac)
{
    // Only the ZQ SAM knows the reload MAC, whatever else is assigned.
    if (m_zqSam) return generateMACforReload_ZQsam(data, mac);
    return None;
}

DESFire::Error DESFire::verifyMAC(const Bytes& answer)
{
    if (m_mifareSam) return verifyMAC_MifareSAM(answer);
    if (m_zqSam) return verifyMAC_ZQsam(answer);
    return None;
}

// --- the session of a host-key authentication -------------------------------------------------

namespace {

// Doubles a block as a CMAC subkey needs it: one bit to the left across the bytes, and if the top
// bit falls out, 0x1B is XORed into the last byte. 80 00 ... 00 becomes 00 ... 00 1B. The block
// must not be empty.
Bytes shiftLeft1(const Bytes& b)
{
    Bytes out(b.size());
    for (size_t i = 0; i < b.size(); ++i)
        out[i] = static_cast<uint8_t>(b[i] << 1 | (i + 1 < b.size() ? b[i + 1] >> 7 : 0));
    if (b[0] & 0x80) out.back() ^= 0x1B;
    return out;
}

// 3DES CMAC (SP 800-38B, 8-byte blocks) of `data` chained from `iv`; `iv` becomes the CMAC.
void chainCMAC(const Bytes& key, Bytes& iv, const Bytes& data)
{
    // The subkeys come from an enciphered zero block, doubled once for k1 and twice for k2.
    const Bytes k1 = shiftLeft1(Crypto(Crypto::CBC_3DES, key).encrypt(Bytes(8, 0x00)));
    const Bytes k2 = shiftLeft1(k1);
    Bytes m = data;
    const bool whole = !m.empty() && m.size() % 8 == 0;
    if (!whole) {
        // The padding is a single 80 and then zeros, so 5 bytes get 80 00 00 and an empty message
        // becomes a full block. Using k2 for padded messages keeps them apart from whole ones that
        // happen to end in the same bytes.
        m.push_back(0x80);
        while (m.size() % 8) m.push_back(0x00);
    }
    const Bytes& k = whole ? k1 : k2;
    for (size_t i = 0; i < 8; ++i) {
        m[m.size() - 8 + i] ^= k[i];
        // The cipher below starts from zero, so the chain is carried over by XORing the IV into
        // the first block. For a message of one block, subkey and IV land on the same bytes.
        m[i] ^= iv[i];
    }
    const Bytes c = Crypto(Crypto::CBC_3DES, key).encrypt(m);
    iv.assign(c.end() - 8, c.end());
}

} // namespace

// The CMAC of a request is not sent; it only moves the IV. It has to run once per command, before
// the exchange, and not for requests whose encipherment has already moved the chain.
void DESFire::sessionRequest(const Bytes& command)
{
    if (m_sessionOpen) chainCMAC(m_sessionKey, m_sessionIV, command);
}

// Checks and removes the CMAC at the end of data and returns the status, or the host's own error.
// NoChanges and AF leave the session and its IV alone, other refusals end the session.
DESFire::Error DESFire::sessionAnswer(Error st, Bytes& data)
{
    if (!m_sessionOpen) return st;
    if (st == NoChanges || st == AdditionalFrame) return st;
    if (st != None) {
        endSession();
        return st;
    }
    // A successful answer in a session has to end in 8 bytes of CMAC, even when it carries no
    // data.
    if (data.size() < 8) {
        endSession();
        return InvalidResponseSize;
    }
    const Bytes mac(data.end() - 8, data.end());
    data.resize(data.size() - 8);
    // The status goes behind the data for the calculation, although it came first in the answer:
    // 01 02 03 is checked as 01 02 03 00. The result is both the value to compare and the IV for
    // the next command.
    chainCMAC(m_sessionKey, m_sessionIV, Crypto::concat(data, {0x00}));
    if (mac != m_sessionIV) {
        endSession();
        return CMACMismatch;
    }
    return None;
}

// Leaves m_sessionKey in place. encodeDataEV1Full can still encipher with it afterwards, but then
// from a fresh chain instead of the running IV.
void DESFire::endSession()
{
    m_sessionOpen = false;
    m_nativeSession = false;
    m_sessionIV.assign(m_sessionIV.size(), 0x00);
}

// --- key changes -----------------------------------------------------------------------------

DESFire::Error DESFire::changeKeyCrypto(uint8_t keyNo, const Bytes& cryptogram)
{
    Bytes request{0xC4, keyNo};
    request.insert(request.end(), cryptogram.begin(), cryptogram.end());
    // Only the low nibble is the key number, so 0x81 counts as key 1 when compared with the
    // session's key.
    return encipheredCommand(request, (keyNo & 0x0F) == m_sessionKeyNo);
}

// Sends a request whose data is already enciphered. Answer data is used only to check the CMAC and
// is not handed back.
DESFire::Error DESFire::encipheredCommand(const Bytes& request, bool endsSession)
{
    // The enciphered request has moved the chain already; a change of the session's own key
    // ends the session, and its answer carries no CMAC. The request carries key material or
    // settings enciphered under the session key.
    SensitiveExchange hide;
    const bool open = m_sessionOpen;
    Bytes response;
    if (const Error tst = sessionTransceive(request, response)) return tst;
    if (response.empty()) return InvalidResponseSize;
    const Error st = status(response[0]);
    if (!open) return checkResponse(response, 1);
    if (endsSession && st == None) {
        endSession();
        // Success for the session's own key must be a bare status byte; more than that is reported
        // as a wrong size.
        return response.size() == 1 ? None : InvalidResponseSize;
    }
    Bytes data(response.begin() + 1, response.end());
    return sessionAnswer(st, data);
}

// An empty oldKey sends the new key itself under the session key; a differing one sends the XOR of
// the two. The cryptogram is bound to the command code and key number through the checksum in
// encodeDataEV1Full.
DESFire::Error DESFire::changeKey(uint8_t keyNo, const Bytes& newKey, const Bytes& oldKey)
{
    // Key material never goes to the card in the clear, and the XOR below needs the old key
    // over the whole new key.
    if (m_sessionKey.empty()) return UnknownError;
    if (!oldKey.empty() && oldKey.size() < newKey.size()) return UnknownError;
    Bytes data = newKey;
    if (!oldKey.empty() && oldKey != newKey) data = Crypto::XOR(newKey.begin(), oldKey.begin(), newKey.size());
    const Bytes cryptogram = encodeDataEV1Full(data, {0xC4, keyNo});
    // Wipes the plain key material of this local copy once the cryptogram exists; the caller's
    // vectors are not touched.
    data.assign(data.size(), 0);
    return changeKeyCrypto(keyNo, cryptogram);
}

DESFire::Error DESFire::changeKeySettings(const KeySettings1& settings)
{
    const Bytes b{settings.encode()};
    Bytes data;
    // With a host session key the settings byte is enciphered here, otherwise by the assigned SAM.
    // The same test at the end picks the matching way to send it.
    if (!m_sessionKey.empty()) {
        data = encodeDataEV1Full(b, {0x54});
    } else {
        data = b;
        const Error st = encipherData(data, 0);
        if (st != None) return st;
    }
    Bytes request{0x54};
    request.insert(request.end(), data.begin(), data.end());
    // The enciphered request has already moved the chain, so sending it through simpleCommand
    // would enter it a second time. New settings leave the session open, hence the false.
    return m_sessionKey.empty() ? simpleCommand(request) : encipheredCommand(request, false);
}

// --- SAMs and texts --------------------------------------------------------------------------

void DESFire::assignMifareSAM(std::shared_ptr<MifareSAM> sam) { m_mifareSam = std::move(sam); }

// Shares ownership of the SAM, and an empty pointer takes it away again. An assigned MIFARE SAM
// still goes first for authentication, data and MACs; the reload functions use this one
// regardless.
void DESFire::assignZQsam(std::shared_ptr<ZQsam> sam) { m_zqSam = std::move(sam); }

std::string DESFire::errorstr(Error error) const
{
    // The code says only that a SAM operation failed, so the text is made from the SAM's own error
    // number kept in this object.
    if (error == SAMError) {
        if (m_zqSam) return errorText_ZQsam(static_cast<int>(m_zqSamError));
        return errorText_MifareSAM(m_mifareSamError);
    }
    // Built on the first call and shared by later ones. Entries up to 0xFF are status bytes; those
    // from 0xFFFA up exist only on the host.
    static const std::map<uint32_t, std::string> texts = {
        {0x00, "None"},
        {0x0C, "No changes done to backup files"},
        {0x0E, "Insufficient NV-Memory to complete command"},
        {0x1C, "Command code not supported"},
        {0x1E, "CRC or MAC does not match data. Padding not valid"},
        {0x40, "Invalid key number specified"},
        {0x7E, "Length of command string invalid"},
        {0x9D, "Current configuration/status does not allow the requested command"},
        {0x9E, "Value of the parameter(s) invalid"},
        {0xA0, "Requested Application ID not present on PICC"},
        {0xA1, "Unrecoverable error within the application, application will be disabled"},
        {0xAE, "Current authentication status does not allow the requested command"},
        {0xAF, "Additional data frame is expected to be send"},
        {0xBE, "Attempt to read/write data beyond the file's/record's limits"},
        {0xC1, "Unrecoverable error within PICC, PICC will be disabled"},
        {0xCA, "Previous command was not fully completed (not all frames were provided)"},
        {0xCD, "PICC was disabled by an unrecoverable error"},
        {0xCE, "Maximum number of allowed application was reached"},
        {0xDE, "Creation failed because of duplicate id"},
        {0xEE, "Could not complete NV-write operation due to loss of power"},
        {0xF0, "Specified file number does not exist"},
        {0xF1, "Unrecoverable error within file, file will be disabled"},
        {0xFFFA, "RndA does not match that received from PICC"},
        {0xFFFB, "Mismatching CMAC received from PICC"},
        {0xFFFC, "Error occured during SAM operation"},
        {0xFFFD, "Timeout waiting for transponder response"},
        {0xFFFE, "Invalid response size"},
        {0xFFFF, "Unknown error"},
    };
    auto it = texts.find(error);
    // A status byte without an entry gets the text for 0xFFFF, so that entry has to stay in the
    // table or at() would throw.
    return it != texts.end() ? it->second : texts.at(0xFFFF);
}

} // namespace NFC
