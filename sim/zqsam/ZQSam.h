#pragma once
// A simulated ZQ SAM for a contact slot of the simulated reader (both front ends).
//
// Wire: ATR 3B 72 18 00 00 AA DD, PPS echoed, T=0 only. A command with answer data of its own
// (GET DATA, balances, initialisation) answers it at once with 90 00; every other command that
// has an answer announces it with 61 xx and hands it out on GET RESPONSE (00 C0 00 00 xx; Le 00
// or the announced length, otherwise 6C xx). Any other command drops an answer not fetched.
// Bulk encipherment (ED, DD) comes as APDUs, which the reader carries over T=0 the same way.
// Class byte 00 for A4, CA, 78 and C0, 80 for the rest (else 6E 00); the logical-channel bits
// are ignored. A P3 that does not match the data gives 67 00.
//
// The SAM's working is this model's own, written down here so that tests can predict it.
// 3DES below is two-key 3DES in CBC mode from a zero vector, data padded with zero bytes to
// whole blocks; mac(K, d) is the last cipher block of 3DES(K, d) (one zero block for no data).
//
// Keys: a table of 16-byte 3DES keys addressed by (IDcenter, VKSETissuer, key number). The
// DESFire and Ultralight commands take IDcenter and VKSETissuer from their data and the key
// number from P1 (`key`, `IDkey`). Key-set loading (74/76) writes the entries (issuerId,
// keyVer, n) of an issuer key set and (0, keyVer, n) of a common one, n counting the key-set
// commands since the opening 22 from 0, each from the first 16 of its 28 key bytes. An unknown IDcenter answers 91 A2, an unknown key 65 02.
//
// DESFire card keys: the card key is diversified from the SAM key K with the card's divinput:
//     cardKey(K, divinput) = 3DES(K, divinput || (divinput XOR FF..FF))       (16 bytes)
// and the SAM answers the card's ISO authentication (1A) with that key, playing the host's
// half of DESFireAuth: 0A part 1 (data IDcenter VKSETissuer divinput[8] RndB_enc[8]) answers
// the 16-byte cryptogram, part 2 checks the card's answer (90 00, else 90 1E) and keeps the
// session key; 8 zero bytes end a pending authentication (90 00). 52 is part 1 with the reload
// key and a transaction type (P2 as the client's table), 54 finishes it: it checks the card's
// answer and the transaction type (91 14), debits the SAM's value balance by the amount
// (4 bytes, most significant first, as the card formats send it; 91 0C when short), counts the
// transaction and answers 52 bytes (below).
//
// The session is the card's ISO (1A) session and keeps its running IV as the card does (see
// DESFireAuth.h): 7C and E2 answer the 8-byte CMAC of their data as a request's MAC; 54 MACs the
// card command it authorises the same way; 5C takes a card answer (status, data, MAC) and checks
// the MAC over the data followed by the status (69 88 otherwise, also for fewer than 9 bytes);
// ED and DD run 3DES-CBC without CRC from the running IV (frames with P1 AF answer the whole
// blocks so far, 90 AF when that is none; DD's first frame is led by the 3-byte length, least
// significant first, and hands out that many bytes in all). Each of them moves the IV on, so
// the host keeps SAM and card in step by passing every protected command and answer through
// the SAM in the order it sends them. Without a session these answer 91 03.
//
// 54's 52 bytes: 39 bytes of 3DES(session key, zero IV, nativeCMD cut or zero-filled to 40 bytes
// || samTransSN || amount || transCnt), the 4-byte signature (first 4 bytes of mac(signKey,
// samTransSN || amount || transCnt)), the 8-byte MAC of nativeCMD in the session, and 00.
//
// Ultralight side, with K the key (IDcenter, VKSETissuer, IDkey) and, per card,
// Kc = 3DES(K, uid || counter) cut to 16:
//   10  checks issueCert = first 2 bytes of mac(K, uid || issueDate)       (91 31 otherwise)
//   7E  cert = first 2 bytes of mac(key (b1, b2, b3), the data's last 9 bytes), so 10 accepts a
//       certificate made over uid || issueDate (alone, or led by the issuer's two bytes 01
//       VKSETissuer) with IDcenter b1, VKSETissuer b2, IDkey b3
//   E4  encrypt: 3DES(K, IDep || data) without its first block; decrypt the inverse; the data
//       are whole blocks (91 13)
//   FC  16 bytes: 3DES(Kc, plain[12] || first 4 bytes of mac(Km, plain)), Km being Kc with its
//       two 8-byte halves swapped
//   FA  the inverse of FC: 12 bytes, 91 01 when the check bytes disagree (other uid, counter,
//       key or cryptogram)
//   F6  60 bytes: FC's 16 bytes bound to no counter (Kv = Kc with the counter input
//       FF FF FF FF, which no 24-bit chip counter reaches), then 44 bytes of
//       3DES(Kv, passPrice || remainValue || trt || uid || plain) cut to 44
//   F4  the inverse of F6's first 16 bytes with Kv, whatever counter comes with it
//   18  44 bytes: 3DES(signKey, data) cut to 44
//
// Administration: 22 opens an operation (P1 2 to 7 or 10; 6A 86 otherwise) and answers its
// record (sign1 = first 4 bytes of mac(signKey, samId || transSeq || random)); 74/76, 26, 72
// and 2C must follow the matching operation (91 03), as must 36/B6 follow 34/B4 with the same
// direction and load type. Loads raise the four balances (91 0B above a maximum), unloads
// lower them (91 0C below zero); both count a transaction and keep the last-load record. The
// host's signatures (sign2) are not checked, but the samId must be this SAM's (91 01); the
// 4-byte answers are the first 4 bytes of mac(signKey, data).
//
// Any status word can be injected for the next command (or the next with a given INS): the
// command then does nothing else.
//
// Scenario JSON (`fromJson` reads, `dump` writes; every field optional):
//   {"kind":"zqsam", "uid":"hex8", "productionDate":"20231105", "batchNo":7, "mode":1,
//    "version":"0302", "hostSN":"hex4", "issuerId":1, "keyVer":1, "algoId":1, "samType":1,
//    "issuerKeyVersions":"01", "signKey":"hex16", "samTransSN":0,
//    "balances":{"value":0,"valueMax":..., "count":..,"countMax":..,"days":..,"daysMax":..,
//                "minutes":..,"minutesMax":..},
//    "keys":[{"idCenter":1,"vkset":3,"keyNo":5,"key":"hex16"}]}

#include "sim/desfire/DESFireAuth.h"
#include "sim/twn4/SamModel.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace Sim {

class ZQSam : public SamModel {
public:
    struct Balance
    {
        uint32_t value = 0, count = 0, days = 0, minutes = 0;
    };
    /// (IDcenter, VKSETissuer, key number)
    using KeyId = std::tuple<uint8_t, uint8_t, uint8_t>;

    ZQSam();

    /// A SAM from its scenario image; throws std::invalid_argument on a malformed one.
    static std::shared_ptr<ZQSam> fromJson(const std::string& text);
    std::string dump() const override;

    /// The key a DESFire card holds for this SAM key and diversification input.
    static NFC::Bytes cardKey(const NFC::Bytes& samKey, const NFC::Bytes& divinput);
    /// The 8-byte MAC of the model's own functions (last block of 3DES-CBC over zero-padded data).
    static NFC::Bytes mac(const NFC::Bytes& key, const NFC::Bytes& data);

    // SamModel
    NFC::Bytes atr() const override;
    void powerOn() override;
    void powerOff() override;
    bool tpdu(const NFC::Driver::TPDUHeader& header, const NFC::Bytes& data, NFC::Bytes& response,
              int& sw) override;
    std::string kind() const override { return "zqsam"; }

    // Scenario set-up and inspection.
    void setKey(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t keyNo, const NFC::Bytes& key);
    /// Empty when absent.
    NFC::Bytes key(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t keyNo) const;
    void setSignKey(const NFC::Bytes& key) { m_signKey = key; }
    Balance& balance() { return m_balance; }
    Balance& maxBalance() { return m_max; }
    uint32_t samTransSN() const { return m_samTransSN; }
    void setSamTransSN(uint32_t sn) { m_samTransSN = sn; }
    NFC::Bytes uid() const { return m_uid; }
    void setIssuerKeyVersions(const NFC::Bytes& versions) { m_issuerKeyVersions = versions; }
    /// The card session of the last authentication; inactive without one.
    const DESFireAuth::Messaging& session() const { return m_session; }
    /// The next command (with this INS, or any for -1) answers `sw` and does nothing else.
    void injectStatus(int sw, int ins = -1);
    /// Random numbers of the SAM: a fixed-seed generator, so runs repeat.
    void seed(uint64_t seed);
    /// Commands handled since power-on, GET RESPONSE included.
    uint64_t commands() const { return m_commands; }

private:
    int dispatch(const NFC::Driver::TPDUHeader& h, const NFC::Bytes& data, NFC::Bytes& out);
    int keyFor(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t keyNo, NFC::Bytes& key) const;
    NFC::Bytes random(size_t n);
    NFC::Bytes samInfo() const;
    int authPart1(uint8_t keyNo, const NFC::Bytes& data, NFC::Bytes& out);
    int authPart2(const NFC::Bytes& data);
    int debitForReload(uint8_t p2, const NFC::Bytes& data, NFC::Bytes& out);
    int bulk(const NFC::Driver::TPDUHeader& h, const NFC::Bytes& data, NFC::Bytes& out);
    int ultralight(const NFC::Driver::TPDUHeader& h, const NFC::Bytes& data, NFC::Bytes& out);
    int initialize(uint8_t operation, NFC::Bytes& out);
    int keySet(const NFC::Driver::TPDUHeader& h, const NFC::Bytes& data);
    int hostSigned(const NFC::Driver::TPDUHeader& h, const NFC::Bytes& data, NFC::Bytes& out);
    int initReload(const NFC::Driver::TPDUHeader& h, NFC::Bytes& out);
    int reload(const NFC::Driver::TPDUHeader& h, const NFC::Bytes& data, NFC::Bytes& out);

    // Identity.
    NFC::Bytes m_uid{0x5A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    NFC::Bytes m_productionDate{0x20, 0x23, 0x11, 0x05};
    uint8_t m_batchNo = 1;
    uint8_t m_mode = 1;
    NFC::Bytes m_version{0x03, 0x02};
    NFC::Bytes m_hostSN{0x00, 0x00, 0x00, 0x01};
    uint8_t m_issuerId = 1, m_keyVer = 1, m_algoId = 1, m_samType = 1;
    NFC::Bytes m_issuerKeyVersions{0x01};

    // Keys and balances.
    std::map<KeyId, NFC::Bytes> m_keys;
    NFC::Bytes m_signKey = NFC::Bytes(16, 0x5A);
    Balance m_balance;
    Balance m_max{100000, 1000, 366, 100000};
    uint32_t m_samTransSN = 0;
    NFC::Bytes m_lastLoadRec = NFC::Bytes(51, 0x00);

    // Volatile state, gone at power-off.
    NFC::Bytes m_pending;        // answer waiting for GET RESPONSE
    int m_pendingSw = 0x9000;    // status word that comes with it
    DESFireAuth::Messaging m_session; // the card session
    DESFireAuth::HostHandshake m_handshake;
    bool m_authPending = false;
    bool m_reloadPending = false;
    uint8_t m_reloadP2 = 0;
    NFC::Bytes m_reloadKey;
    int m_operation = -1;        // administrative operation opened by 22
    uint8_t m_keysLoaded = 0;    // key-set commands since then
    int m_loadPending = -1;      // (load << 8) | loadType after 34/B4
    NFC::Bytes m_bulkRest;       // bytes short of a whole block
    bool m_bulkRunning = false;
    uint64_t m_bulkLength = 0;   // DD: bytes still to hand out
    std::deque<std::pair<int, int>> m_injected; // (ins or -1, sw)
    uint64_t m_commands = 0;
    uint64_t m_random = 0x5A51u;
};

} // namespace Sim
