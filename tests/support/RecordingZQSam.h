/*
 * The overrides turn their parameters into a JSON array and pass it to answer() with the
 * operation's name and, for an output, a lambda that fills it. answer() records the call first,
 * then either returns the status set in failing or runs the lambda and returns 0. The static
 * record builders supply the structured outputs and can be called by a test for its expected
 * values. No operation depends on an earlier one, so a test may call them in any order and read
 * the sequence from calls or trace().
 */
#pragma once
// A ZQ SAM without a channel that records every operation called on it (its arguments as a
// JSON array in parameter order, bytes as hex, and the logical channel it ran on) and answers
// a set status, with fixed records and bytes for the outputs. For the command server's tests
// and fuzz target.

#include "String.h"
#include "nfc/ZQsam.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

class RecordingZQSam : public NFC::ZQsam
{
public:
    // The position in args is the only link to a parameter, so changing the order inside an
    // override changes what expected traces must contain.
    struct Call
    {
        std::string op;
        nlohmann::json args;
        int channel;
    };

    // The base gets a null channel, which is never needed because the overrides answer by
    // themselves.
    RecordingZQSam() : NFC::ZQsam(nullptr, NFC::Bytes()) { }

    std::vector<Call> calls;
    /// The status of an operation by its name; 0 for the others.
    std::map<std::string, ErrorCode> failing;
    /// The bytes of every byte output.
    NFC::Bytes output {0xA1, 0xB2, 0xC3};

    // Gives n bytes that count up from first, so a reversed or shifted field is visible: bytes(4,
    // 0x20) is 20 21 22 23. The cast wraps past FF, so a start of FE goes on with FF, 00, 01.
    static NFC::Bytes bytes(size_t n, uint8_t first)
    {
        NFC::Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>(first + i);
        return b;
    }
    static SAMbalanceData balance()
    {
        SAMbalanceData b;
        // valueBal has all 32 bits set, so code that took it for a signed 32-bit number would show
        // -1 instead of 4294967295.
        b.samTransSN = 1, b.valueBal = 0xFFFFFFFF, b.countBal = 3, b.daysBal = 4, b.minutesBal = 5;
        return b;
    }
    static SAMinitData initData()
    {
        SAMinitData d;
        d.issuerId = 1, d.keyVer = 2, d.algoId = 3, d.keyType = 4, d.samType = 5;
        // The byte fields start at 0x10, 0x20 and 0x30 and are at most 8 long, so their ranges do
        // not overlap and a mix-up is visible. The four different bytes of transSeq, like those of
        // authMaxCnt, show their order.
        d.samId = bytes(8, 0x10), d.sign1 = bytes(4, 0x20), d.transSeq = 0x01020304, d.randomNum = bytes(8, 0x30);
        d.authRequired = 1, d.authMaxCnt = 0x0A0B0C0D;
        return d;
    }
    // The outer numbers run from 1 to 13 and those of the nested record from 21 to 34, so a field
    // that both have, such as valueBal (5 and 25), tells which record it was read from.
    static SAMinitReloadData initReloadData()
    {
        SAMinitReloadData d;
        d.issuerId = 1, d.keyVer = 2, d.algoId = 3, d.samId = bytes(8, 0x10), d.samTransSN = 4;
        d.valueBal = 5, d.valueMaxBal = 6, d.countBal = 7, d.countMaxBal = 8, d.daysBal = 9, d.daysMaxBal = 10;
        d.minutesBal = 11, d.minutesMaxBal = 12, d.transSubType = 13, d.sign1 = bytes(4, 0x20);
        // A reference, so the assignments below fill the record inside d and not a copy.
        LastLoadRec& l = d.lastLoadRec;
        l.transType = 21, l.transSubType = 22, l.samTransSN = 23, l.hostTransSN = 24, l.valueBal = 25;
        l.countBal = 26, l.daysBal = 27, l.minutesBal = 28, l.transValueBal = 29, l.transCountBal = 30;
        l.transDaysBal = 31, l.transMinutesBal = 32, l.date = {0x20, 0x24, 0x02, 0x29, 0x23, 0x59, 0x58};
        l.keyVer = 33, l.algoId = 34;
        d.slLlog = bytes(4, 0x40), d.random = bytes(8, 0x50);
        return d;
    }
    // The balances (5 to 8) and the amounts of the transaction (9 to 12) differ, so taking one
    // group for the other is noticed. samId is the same as in the other records; the two
    // signatures start at 0x60 and 0x70.
    static SAMreloadResp reloadResp()
    {
        SAMreloadResp r;
        r.transType = 1, r.loadType = 2, r.samId = bytes(8, 0x10), r.samTransSN = 3, r.hostTransSN = 4;
        r.valueBal = 5, r.countBal = 6, r.daysBal = 7, r.minutesBal = 8, r.transValueBal = 9, r.transCountBal = 10;
        r.transDaysBal = 11, r.transMinutesBal = 12, r.date = {0x20, 0x24, 0x05, 0x01, 0x12, 0x30, 0x00};
        r.keyVer = 13, r.algoId = 14, r.signInd = bytes(4, 0x60), r.sign3 = bytes(4, 0x70);
        return r;
    }

    // Numbers are recorded as numbers and bytes as hex text: key 1, rndB and divinput of one byte
    // each, 12 and 34, IDcenter 2 and VKSETissuer 3 give [1,"12","34",2,3]. The output is not part
    // of the record.
    ErrorCode authenticatePICCPart1(uint8_t key, const NFC::Bytes& rndB, const NFC::Bytes& divinput, uint8_t IDcenter,
        uint8_t VKSETissuer, NFC::Bytes& out) override
    {
        return answer(
            "authenticatePICCPart1", {key, hex(rndB), hex(divinput), IDcenter, VKSETissuer}, [&] { out = output; });
    }
    ErrorCode authenticatePICCPart2(const NFC::Bytes& encRndAI) override
    {
        return answer("authenticatePICCPart2", {hex(encRndAI)});
    }
    // Records the same values as authenticatePICCPart1 with trt added at the end, under its own
    // name, so a failure can be set for one and not the other.
    ErrorCode initSAMforCardReload(uint8_t key, const NFC::Bytes& rndB, const NFC::Bytes& divinput, uint8_t IDcenter,
        uint8_t VKSETissuer, uint8_t trt, NFC::Bytes& out) override
    {
        return answer(
            "initSAMforCardReload", {key, hex(rndB), hex(divinput), IDcenter, VKSETissuer, trt}, [&] { out = output; });
    }
    // The five byte arguments stand next to each other after trt, so only their order in the array
    // tells, for example, transCnt from balanceOrPriceAmt.
    ErrorCode debitSAMforCardReload(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt, const NFC::Bytes& divinput,
        const NFC::Bytes& transCnt, const NFC::Bytes& balanceOrPriceAmt, const NFC::Bytes& encRndAI,
        const NFC::Bytes& nativeCMD, NFC::Bytes& out) override
    {
        return answer("debitSAMforCardReload",
            {IDcenter, VKSETissuer, trt, hex(divinput), hex(transCnt), hex(balanceOrPriceAmt), hex(encRndAI),
                hex(nativeCMD)},
            [&] { out = output; });
    }
    ErrorCode verifyMAC(const NFC::Bytes& data) override { return answer("verifyMAC", {hex(data)}); }
    ErrorCode generateMACforReload(const NFC::Bytes& data, NFC::Bytes& mac) override
    {
        return answer("generateMACforReload", {hex(data)}, [&] { mac = output; });
    }
    ErrorCode generateMAC(const NFC::Bytes& data, NFC::Bytes& mac) override
    {
        return answer("generateMAC", {hex(data)}, [&] { mac = output; });
    }
    ErrorCode checkIssueCertUL48(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const NFC::Bytes& uid,
        const NFC::Bytes& issueDate, const NFC::Bytes& issueCert) override
    {
        return answer("checkIssueCertUL48", {IDkey, IDcenter, VKSETissuer, hex(uid), hex(issueDate), hex(issueCert)});
    }
    // Both directions share one operation name, and a failure set for it hits both. Only the fifth
    // element, true for encrypting, tells them apart; the bytes given back are the same either
    // way.
    ErrorCode encryptDecryptData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const NFC::Bytes& IDep,
        bool encrypt, const NFC::Bytes& encDecData, NFC::Bytes& out) override
    {
        return answer("encryptDecryptData", {IDkey, IDcenter, VKSETissuer, hex(IDep), encrypt, hex(encDecData)},
            [&] { out = output; });
    }
    ErrorCode encryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt, const NFC::Bytes& uid,
        const NFC::Bytes& counter, const NFC::Bytes& plainData, NFC::Bytes& out) override
    {
        return answer("encryptTpassData", {IDkey, IDcenter, VKSETissuer, trt, hex(uid), hex(counter), hex(plainData)},
            [&] { out = output; });
    }
    ErrorCode decryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const NFC::Bytes& uid,
        const NFC::Bytes& counter, const NFC::Bytes& encData, NFC::Bytes& out) override
    {
        return answer("decryptTpassData", {IDkey, IDcenter, VKSETissuer, hex(uid), hex(counter), hex(encData)},
            [&] { out = output; });
    }
    // Records eight values where decryptTvalueData records six: this direction takes trt,
    // passPrice and remainValue, the other one a counter.
    ErrorCode encryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
        const NFC::Bytes& uid, const NFC::Bytes& passPrice, const NFC::Bytes& remainValue, const NFC::Bytes& plainData,
        NFC::Bytes& out) override
    {
        return answer("encryptTvalueData",
            {IDkey, IDcenter, VKSETissuer, trt, hex(uid), hex(passPrice), hex(remainValue), hex(plainData)},
            [&] { out = output; });
    }
    ErrorCode decryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const NFC::Bytes& uid,
        const NFC::Bytes& counter, const NFC::Bytes& encData, NFC::Bytes& out) override
    {
        return answer("decryptTvalueData", {IDkey, IDcenter, VKSETissuer, hex(uid), hex(counter), hex(encData)},
            [&] { out = output; });
    }
    ErrorCode getSAMbalance(SAMbalanceData& data) override
    {
        // An explicit empty array keeps the form of the other records, so the trace reads
        // getSAMbalance []; empty braces would give null.
        return answer("getSAMbalance", nlohmann::json::array(), [&] { data = balance(); });
    }

    ErrorCode initializeSAM(uint8_t operation, SAMinitData& data) override
    {
        return answer("initializeSAM", {operation}, [&] { data = initData(); });
    }
    // The last parameter has no name and is neither recorded nor filled, so the caller's buffer
    // keeps its content even on success.
    ErrorCode addUpdateKeySet(bool add, bool issuerKey, uint8_t issuerId, const NFC::Bytes& samId, uint8_t algoId,
        uint8_t samType, uint8_t keyVer, uint8_t keyType, uint8_t keyNum, const NFC::Bytes& keyData,
        NFC::Bytes&) override
    {
        return answer("addUpdateKeySet",
            {add, issuerKey, issuerId, hex(samId), algoId, samType, keyVer, keyType, keyNum, hex(keyData)});
    }
    ErrorCode updateParameter(const NFC::Bytes& samId, uint8_t samType, const NFC::Bytes& paramId,
        const NFC::Bytes& paramValue, const NFC::Bytes& hostRandom, const NFC::Bytes& hostSN, const NFC::Bytes& sign2,
        NFC::Bytes& out) override
    {
        return answer("updateParameter",
            {hex(samId), samType, hex(paramId), hex(paramValue), hex(hostRandom), hex(hostSN), hex(sign2)},
            [&] { out = output; });
    }
    ErrorCode updateIssuer(const NFC::Bytes& samId, uint8_t issuerId, const NFC::Bytes& sign2, NFC::Bytes& out) override
    {
        return answer("updateIssuer", {hex(samId), issuerId, hex(sign2)}, [&] { out = output; });
    }
    ErrorCode onlineAuth(
        const NFC::Bytes& samId, const NFC::Bytes& hostRandom, const NFC::Bytes& sign2, NFC::Bytes& out) override
    {
        return answer("onlineAuth", {hex(samId), hex(hostRandom), hex(sign2)}, [&] { out = output; });
    }
    ErrorCode initReloadSAM(bool load, uint8_t loadType, SAMinitReloadData& data) override
    {
        return answer("initReloadSAM", {load, loadType}, [&] { data = initReloadData(); });
    }
    // The request is flattened into the array after load and loadType, which makes ten elements:
    // valueBal is the third and hostRandom the last. A field added to SAMreloadReq shows in traces
    // only once it is listed here.
    ErrorCode reloadSAM(bool load, uint8_t loadType, const SAMreloadReq& r, SAMreloadResp& response) override
    {
        return answer("reloadSAM",
            {load, loadType, r.valueBal, r.countBal, r.daysBal, r.minutesBal, r.hostTransSN, hex(r.date), hex(r.sign2),
                hex(r.hostRandom)},
            [&] { response = reloadResp(); });
    }

    /// The calls as "op args" texts, for comparing a whole sequence at once.
    std::vector<std::string> trace() const
    {
        // One text per call in the order made, failed calls included. The channel is left out, so
        // a test that cares about it has to look at calls.
        std::vector<std::string> out;
        for (const auto& c : calls)
            out.push_back(c.op + " " + c.args.dump());
        return out;
    }

private:
    static std::string hex(const NFC::Bytes& b) { return String::toHex(b); }

    // Operations without an output leave out fill and get the empty lambda. The default type of
    // Fill is required for that, since it cannot be deduced from a default argument; a lambda
    // without captures converts to it.
    template <typename Fill = void (*)()> ErrorCode answer(
        const std::string& op, const nlohmann::json& args, Fill fill = [] {})
    {
        // The channel is read at the time of the call, so a later switch does not alter earlier
        // records.
        calls.push_back({op, args, logicalChannel()});
        const auto it = failing.find(op);
        // Comes before fill(), so a failed operation leaves its output untouched. find() is used
        // because operator[] would add an entry to failing for every operation called.
        if (it != failing.end() && it->second != 0) return it->second;
        fill();
        return 0;
    }
};
