/*
 * The overrides pass their name, their arguments and, where there is an output, a lambda that
 * fills it to answer(), which records the call, looks for a set failure and fills the output only
 * on success. A test sets failing and output first, runs the code under test, then compares calls
 * or trace(). No state is kept between operations apart from the history, so they succeed in any
 * order, for example a MAC without an authentication before it.
 */
#pragma once
// A MIFARE SAM without a channel that records every operation called on it (its arguments as
// JSON, bytes as hex, and the logical channel it ran on) and answers a set status, with fixed
// records and bytes for the outputs. For the command server's tests and fuzz target.

#include "String.h"
#include "nfc/MifareSAM.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

class RecordingMifareSam : public NFC::MifareSAM {
public:
    // args is an object where the arguments are named, a plain string where one byte argument is
    // all there is, null where there is none, and an array for changeKeyPICC.
    struct Call
    {
        std::string op;
        nlohmann::json args;
        int channel;
    };

    // The overrides end in answer(), so they never need the channel that is null here.
    RecordingMifareSam() : NFC::MifareSAM(nullptr, NFC::Bytes()) {}

    std::vector<Call> calls;
    /// The status of an operation by its name; 0 for the others.
    std::map<std::string, ErrorCode> failing;
    /// The bytes of every byte output.
    NFC::Bytes output{0xA1, 0xB2, 0xC3};

    // Static and public, so a test can take its expected record from here. The numbers from va to
    // refNoKUC all differ, so two swapped fields show up in a comparison.
    static KeyEntry keyEntry()
    {
        KeyEntry e;
        e.va = 1, e.vb = 2, e.vc = 3, e.DF_AID = 0xA9C003, e.DF_KeyNo = 4, e.keyNoCEK = 5, e.keyVCEK = 6,
        e.refNoKUC = 7, e.SET = 0x2400, e.extSET = 1;
        e.keyA = NFC::Bytes(16, 0x55); // never read out
        return e;
    }
    static KUCEntry kucEntry()
    {
        KUCEntry k;
        k.limit = 0x00434241, k.keyNoCKUC = 1, k.keyVCKUC = 2, k.curVal = 9;
        return k;
    }

    ErrorCode getKeyEntry(int keyNo, KeyEntry& entry) override
    {
        return answer("getKeyEntry", {{"keyNo", keyNo}}, [&] { entry = keyEntry(); });
    }
    ErrorCode getKUCEntry(int refNo, KUCEntry& entry) override
    {
        return answer("getKUCEntry", {{"refNo", refNo}}, [&] { entry = kucEntry(); });
    }
    ErrorCode getRandom(int& value) override { return answer("getRandom", nullptr, [&] { value = 4; }); }
    ErrorCode lockUnlock(const NFC::Bytes& key, uint8_t keyNo, uint8_t keyVer, bool switchToAV2, bool lock) override
    {
        return answer("lockUnlock",
                      {{"key", String::toHex(key)}, {"keyNo", keyNo}, {"keyVer", keyVer}, {"switch", switchToAV2},
                       {"lock", lock}});
    }
    // The key is not recorded, so a test can check only its number and version here; lockUnlock
    // does record the key.
    ErrorCode authenticateHost(const NFC::Bytes& key, uint8_t keyNo, uint8_t keyVer) override
    {
        return answer("authenticateHost", {{"keyNo", keyNo}, {"keyVer", keyVer}});
    }
    ErrorCode activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const NFC::Bytes& divInput) override
    {
        return answer("activateOfflineKey", {{"keyNo", keyNo}, {"keyVer", keyVer}, {"div", String::toHex(divInput)}});
    }
    ErrorCode loadInitVector(const NFC::Bytes& iv) override { return answer("loadInitVector", String::toHex(iv)); }
    ErrorCode killAuthentication() override { return answer("killAuthentication", nullptr); }
    ErrorCode authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const NFC::Bytes& encRndB,
                                    const NFC::Bytes& divInput, NFC::Bytes& out, uint8_t keyVer) override
    {
        return answer("authenticatePICCPart1",
                      {{"keyNo", keyNo}, {"authMode", authMode}, {"rndB", String::toHex(encRndB)},
                       {"div", String::toHex(divInput)}, {"keyVer", keyVer}},
                      [&] { out = output; });
    }
    ErrorCode authenticatePICCPart2(const NFC::Bytes& piccAnswer) override
    {
        return answer("authenticatePICCPart2", String::toHex(piccAnswer));
    }
    ErrorCode generateMAC(const NFC::Bytes& data, NFC::Bytes& mac, uint8_t macLength) override
    {
        return answer("generateMAC", {{"data", String::toHex(data)}, {"size", macLength}}, [&] { mac = output; });
    }
    ErrorCode verifyMAC(const NFC::Bytes& data, uint8_t macLength) override
    {
        return answer("verifyMAC", {{"data", String::toHex(data)}, {"size", macLength}});
    }
    // Appends, as encipherData does, where the other byte outputs are replaced: with the default
    // output, a buffer holding 01 ends as 01 A1 B2 C3. plainSize is recorded but does not limit
    // what is added.
    ErrorCode decipherData(const NFC::Bytes& cipher, NFC::Bytes& plain, uint64_t plainSize) override
    {
        return answer("decipherData", {{"cipher", String::toHex(cipher)}, {"plainSize", plainSize}},
                      [&] { plain.insert(plain.end(), output.begin(), output.end()); });
    }
    ErrorCode encipherData(const NFC::Bytes& plain, NFC::Bytes& cipher, int offset) override
    {
        return answer("encipherData", {{"plain", String::toHex(plain)}, {"offset", offset}},
                      [&] { cipher.insert(cipher.end(), output.begin(), output.end()); });
    }
    ErrorCode decipherOfflineData(const NFC::Bytes& cipher, NFC::Bytes& plain) override
    {
        return answer("decipherOfflineData", String::toHex(cipher), [&] { plain = output; });
    }
    ErrorCode encipherOfflineData(const NFC::Bytes& plain, NFC::Bytes& cipher) override
    {
        return answer("encipherOfflineData", String::toHex(plain), [&] { cipher = output; });
    }
    // Recorded without names, so an expected trace must list the eight values in parameter order,
    // with isMasterKey as true or false.
    ErrorCode changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey, uint8_t keyNumCur,
                            uint8_t keyVerCur, uint8_t keyNumNew, uint8_t keyVerNew, const NFC::Bytes& divInput,
                            NFC::Bytes& cryptogram) override
    {
        return answer("changeKeyPICC",
                      {keyCompMethod, desKeyNum, isMasterKey, keyNumCur, keyVerCur, keyNumNew, keyVerNew,
                       String::toHex(divInput)},
                      [&] { cryptogram = output; });
    }
    // Has an operation name of its own, so a failure can be set for this overload alone. Of the
    // record itself nothing is kept, only refNo.
    ErrorCode changeKUCEntry(int refNo, const KUCEntry& entry) override
    {
        return answer("changeKUCEntry(record)", {{"refNo", refNo}});
    }
    ErrorCode changeKUCEntry(int refNo, const NFC::Bytes& data) override
    {
        return answer("changeKUCEntry", {{"refNo", refNo}, {"crypto", String::toHex(data)}});
    }

    /// The calls as "op args" texts, for comparing a whole sequence at once.
    std::vector<std::string> trace() const
    {
        // Objects are dumped with their keys sorted, not in parameter order: authenticateHost with
        // key number 3 and version 1 gives authenticateHost {"keyNo":3,"keyVer":1}, and lockUnlock
        // shows "lock" before "switch". The channel is not part of the text.
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.op + " " + c.args.dump());
        return out;
    }

private:
    // Fill needs its default type because a template parameter is not deduced from a default
    // argument.
    template <typename Fill = void (*)()>
    ErrorCode answer(const std::string& op, const nlohmann::json& args, Fill fill = [] {})
    {
        // Recorded before the status is looked up, so failed calls are in the history too.
        calls.push_back({op, args, logicalChannel()});
        const auto it = failing.find(op);
        // Returning before fill() leaves the caller's outputs as they were. A status set to 0
        // counts as success.
        if (it != failing.end() && it->second != 0) return it->second;
        fill();
        return 0;
    }
};
