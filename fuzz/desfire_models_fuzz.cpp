// Request parsing of the simulated chips that hold a DESFire session: the DESFire EV1 and EV2
// card models and the MIFARE and ZQ SAM models. The first input byte picks the model and the
// session it starts in (set up here with the models' own host half, so the fuzz bytes reach the
// code behind the authentication); the rest is a sequence of requests, one length byte (low 7
// bits) and that many bytes. For a card, bit 7 of the length byte has the request's session
// MAC appended, computed from the card's current state, so the fuzzer also gets past the MAC
// check. For a SAM the first four bytes of a request are CLA INS P1 P2, the rest its data.
// Every request must be answered in the chip's frame (a status byte, at most 59 data bytes; a
// status word and at most 256 bytes), and the model's image must still load.
#include "nfc/NFCCrypto.h"
#include "sim/desfire/DESFireAuth.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/desfire/DESFireEV2Card.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/zqsam/ZQSam.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

using NFC::Bytes;
using NFC::Crypto;
using Sim::DESFireAuth::AuthKind;

namespace {

const Bytes Key16(16, 0xBB);

// An application 0C0B0A of the given key type with a file of each kind, in each mode, rights
// key 0 (files 1 to 5) and free (file 6).
std::string image(const char* kind, int keyFlags)
{
    std::string files;
    const char* types[] = {"data", "backup", "value", "linear", "cyclic"};
    for (int no = 1; no <= 6; ++no) {
        if (no > 1) files += ",";
        files += std::string(R"({"no":)") + std::to_string(no) + R"(,"type":")" + types[(no - 1) % 5] +
            R"(","commSet":)" + std::to_string(no % 2 ? 3 : 1) + R"(,"accessRights":)" +
            (no == 6 ? "61166" : "0") +
            R"(,"size":40,"upperLimit":1000,"value":10,"recordSize":12,"maxRecords":3,"limitedCreditEnabled":true})";
    }
    return std::string(R"({"kind":")") + kind + R"(","random":["5B5B5B5B5B5B5B5B5B5B5B5B5B5B5B5B","01020304"],)" +
        R"("applications":[{"aid":789258,"keySettings":15,"numberOfKeys":)" + std::to_string(keyFlags | 2) +
        R"(,"keys":[{"key":")" + (keyFlags == 0x40 ? std::string(48, 'C') : std::string(32, 'B')) + R"("}],"files":[)" +
        files + "]}]}";
}

Bytes call(Sim::DESFireCard& card, const Bytes& request)
{
    Bytes answer;
    if (!card.apdu(request, answer) || answer.empty() || answer.size() > 60) std::abort();
    return answer;
}

// Selects the application and opens a session of this kind with key 0.
void openSession(Sim::DESFireCard& card, AuthKind kind, const Bytes& key)
{
    call(card, {0x5A, 0x0A, 0x0B, 0x0C});
    const uint8_t command = kind == AuthKind::Native ? 0x0A : kind == AuthKind::Iso ? 0x1A : 0xAA;
    Bytes answer = call(card, {command, 0x00});
    Sim::DESFireAuth::HostHandshake host;
    const Bytes token = host.respond(kind, key, Bytes(answer.begin() + 1, answer.end()), Bytes(answer.size() - 1, 0xA5));
    Bytes request{0xAF};
    request.insert(request.end(), token.begin(), token.end());
    answer = call(card, request);
    if (answer[0] != 0x00 || !card.session().active()) std::abort();
}

void openEV2Session(Sim::DESFireEV2Card& card)
{
    call(card, {0x5A, 0x0A, 0x0B, 0x0C});
    Bytes answer = call(card, {0x71, 0x00, 0x00});
    const Bytes rndB = Crypto(Crypto::CBC_AES128, Key16).decrypt(Bytes(answer.begin() + 1, answer.end()));
    Bytes request{0xAF};
    const Bytes token = Crypto(Crypto::CBC_AES128, Key16).encrypt(Crypto::concat(Bytes(16, 0xA5), Crypto::rotateLeft(rndB, 1)));
    request.insert(request.end(), token.begin(), token.end());
    answer = call(card, request);
    if (answer[0] != 0x00 || !card.ev2Session().active) std::abort();
}

// The MAC a host would append to this request in the card's current session.
Bytes sessionMac(const Sim::DESFireCard& card, const Bytes& request)
{
    if (const auto* ev2 = dynamic_cast<const Sim::DESFireEV2Card*>(&card); ev2 && ev2->ev2Session().active) {
        const auto& s = ev2->ev2Session();
        Bytes input{request[0], static_cast<uint8_t>(s.counter), static_cast<uint8_t>(s.counter >> 8)};
        input.insert(input.end(), s.ti.begin(), s.ti.end());
        input.insert(input.end(), request.begin() + 1, request.end());
        return Crypto::MACt(input, s.macKey);
    }
    Sim::DESFireAuth::Messaging sm = card.session().sm;
    if (!sm.active()) return {};
    const bool value = request[0] == 0x0C || request[0] == 0xDC || request[0] == 0x1C;
    return sm.requestMac(request, std::min<size_t>(request.size(), value ? 2 : 8));
}

void runCard(Sim::DESFireCard& card, const uint8_t* data, size_t size, size_t at)
{
    while (at < size) {
        const uint8_t length = data[at++];
        const size_t n = std::min<size_t>(length & 0x7F, size - at);
        Bytes request(data + at, data + at + n);
        at += n;
        if (request.empty()) continue;
        if (length & 0x80) {
            const Bytes mac = sessionMac(card, request);
            request.insert(request.end(), mac.begin(), mac.end());
        }
        call(card, request);
    }
}

template <typename Sam>
void runSam(Sam& sam, const uint8_t* data, size_t size, size_t at, bool t0)
{
    while (at < size) {
        const uint8_t length = data[at++];
        const size_t n = std::min<size_t>(length & 0x7F, size - at);
        if (n < 4) {
            at += n;
            continue;
        }
        const Bytes body(data + at + 4, data + at + n);
        Bytes response;
        int sw = 0;
        bool answered;
        if (t0) {
            NFC::Driver::TPDUHeader h{data[at], data[at + 1], data[at + 2], data[at + 3],
                                      static_cast<uint8_t>(body.size())};
            answered = sam.tpdu(h, body, response, sw);
        } else {
            NFC::Driver::APDUHeader h;
            h.cla = data[at];
            h.ins = data[at + 1];
            h.p1 = data[at + 2];
            h.p2 = data[at + 3];
            h.lc = static_cast<uint16_t>(body.size());
            answered = sam.apdu(h, body, response, sw);
        }
        at += n;
        if (answered && (sw < 0x6100 || sw > 0x9FFF || response.size() > 256)) std::abort();
    }
}

// The image a model dumps loads again, and what loads dumps the same image once more (volatile
// state such as an unlocked SAM is not part of what loads).
template <typename Model>
void imageLoads(const std::string& dumped)
{
    const std::string loaded = Model::fromJson(dumped)->dump();
    if (Model::fromJson(loaded)->dump() != loaded) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t pick = data[0] % 8;
    switch (pick) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4: {
        // No session, 1A 2K3DES, 1A 3K3DES, AA, 0A.
        const int flags = pick == 2 ? 0x40 : pick == 3 ? 0x80 : 0x00;
        auto card = Sim::DESFireCard::fromJson(image("desfire", flags));
        card->activate();
        if (pick == 0) call(*card, {0x5A, 0x0A, 0x0B, 0x0C});
        if (pick == 1 || pick == 2) openSession(*card, AuthKind::Iso, pick == 2 ? Bytes(24, 0xCC) : Key16);
        if (pick == 3) openSession(*card, AuthKind::Aes, Key16);
        if (pick == 4) openSession(*card, AuthKind::Native, Key16);
        runCard(*card, data, size, 1);
        imageLoads<Sim::DESFireCard>(card->dump());
        break;
    }
    case 5: {
        auto card = Sim::DESFireEV2Card::fromJson(image("desfire-ev2", 0x80));
        card->activate();
        openEV2Session(*card);
        runCard(*card, data, size, 1);
        imageLoads<Sim::DESFireEV2Card>(card->dump());
        break;
    }
    case 6: {
        // A MIFARE SAM in AV1 mode, unlocked by the AV1 host authentication with entry 0 (the zero
        // 3DES key), with a native PICC session opened on entry 1.
        Sim::MifareSamModel sam;
        sam.powerOn();
        sam.random().setFixed({Bytes(8, 0x42)});
        NFC::Driver::APDUHeader h;
        h.cla = 0x80;
        h.ins = 0xA4;
        Bytes response;
        int sw = 0;
        sam.apdu(h, {0x00, 0x00}, response, sw);
        const Bytes zero(16, 0x00);
        const Bytes rndB = Crypto(Crypto::CBC_3DES, zero).decrypt(response);
        const Bytes token = Crypto(Crypto::CBC_3DES, zero).encrypt(Crypto::concat(Bytes(8, 0x17), Crypto::rotateLeft(rndB, 1)));
        sam.apdu(h, token, response, sw);
        if (sw != 0x9000 || sam.locked()) std::abort();
        NFC::MifareSAM::KeyEntry e;
        e.keyA = e.keyB = e.keyC = Bytes(16, 0x61);
        sam.setEntry(1, e);
        Sim::DESFireAuth::CardHandshake card;
        h.ins = 0x0A;
        sam.apdu(h, Crypto::concat({0x01, 0x00}, card.begin(AuthKind::Native, e.keyA, Bytes(8, 0x33))), response, sw);
        Bytes answer;
        Sim::DESFireAuth::Messaging session;
        if (sw != 0x90AF || !card.finish(response, answer, session)) std::abort();
        sam.apdu(h, answer, response, sw);
        if (sw != 0x9000) std::abort();
        runSam(sam, data, size, 1, false);
        imageLoads<Sim::MifareSamModel>(sam.dump());
        break;
    }
    default: {
        // A ZQ SAM with a card session: its key (1, 3, 5) answers a DESFire card's 1A.
        Sim::ZQSam sam;
        sam.powerOn();
        sam.setKey(1, 3, 5, Bytes(16, 0x44));
        const Bytes divinput(8, 0x12);
        Sim::DESFireAuth::CardHandshake card;
        const Bytes encRndB = card.begin(AuthKind::Iso, Sim::ZQSam::cardKey(Bytes(16, 0x44), divinput), Bytes(8, 0x39));
        NFC::Driver::TPDUHeader h{0x80, 0x0A, 0x05, 0x00, 18};
        Bytes response;
        int sw = 0;
        sam.tpdu(h, Crypto::concat(Crypto::concat({0x01, 0x03}, divinput), encRndB), response, sw);
        h = {0x00, 0xC0, 0x00, 0x00, 0x00};
        sam.tpdu(h, {}, response, sw);
        Bytes answer;
        Sim::DESFireAuth::Messaging session;
        if (!card.finish(response, answer, session)) std::abort();
        h = {0x80, 0x0A, 0x00, 0x00, 8};
        sam.tpdu(h, answer, response, sw);
        if (sw != 0x9000 || !sam.session().active()) std::abort();
        runSam(sam, data, size, 1, true);
        imageLoads<Sim::ZQSam>(sam.dump());
        break;
    }
    }
    return 0;
}
