// The ZQ SAM model against the real client: NFC::ZQsam and NFC::DESFire over the simulated
// reader (in-process front end and the TWN4 simulator on a pty), with the DESFire card model in
// the field, so client, SAM model and card model must agree on every byte.
#include "Clock.h"
#include "String.h"
#include "nfc/DESFire.h"
#include "nfc/NFCCrypto.h"
#include "nfc/ZQsam.h"
#include "nfc/elatec/ElatecDriver.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ModelFactory.h"
#include "sim/twn4/Twn4Simulator.h"
#include "sim/zqsam/ZQSam.h"
#include "support/NfcTesting.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>

using NFC::Bytes;
using NFC::DESFire;
using NFC::ZQsam;

namespace {

using NfcTesting::cat;
using NfcTesting::filled;
using NfcTesting::hex;

const Bytes divinput = hex("0011223344556677");
const Bytes authKey = hex("404142434445464748494A4B4C4D4E4F");   // (1, 3, 5)
const Bytes reloadKey = hex("505152535455565758595A5B5C5D5E5F"); // (1, 3, 4)
const Bytes ulKey = hex("606162636465666768696A6B6C6D6E6F");     // (2, 1, 7)

std::shared_ptr<Sim::ZQSam> makeSam()
{
    auto sam = Sim::ZQSam::fromJson(R"({"kind":"zqsam","uid":"5A51000000000042","productionDate":"20231105",
        "batchNo":7,"mode":2,"version":"0302","hostSN":"0A0B0C0D","issuerKeyVersions":"0304","samTransSN":10,
        "balances":{"value":5000,"valueMax":10000,"count":3,"countMax":10,"days":0,"daysMax":366,
                    "minutes":0,"minutesMax":600}})");
    sam->setKey(1, 3, 5, authKey);
    sam->setKey(1, 3, 4, reloadKey);
    sam->setKey(2, 1, 7, ulKey);
    return sam;
}

// An application whose file 2 carries VKSETissuer 3, IDcenter 1 and the diversification input,
// with card keys 2 (authentication) and 1 (reload) diversified from the SAM's keys. Files 3 (a
// purse, 50) and 1A (the card counter) are value files in MAC mode: read key 2, write and
// read-write key 1, so key 2 may debit and key 1 credit and debit. The counter step debits
// 00 00 00 01, which the card reads least significant byte first: 2^24 per step, so the
// counter file counts in that unit (100 steps to go).
constexpr uint8_t Purse = 0x03, Counter = 0x1A;
constexpr int32_t Step = 1 << 24;
std::shared_ptr<Sim::DESFireCard> makeCard()
{
    Bytes file(48, 0x00);
    file[6] = 0x03;
    file[7] = 0x01;
    std::copy(divinput.begin(), divinput.end(), file.begin() + 9);
    const std::string image = std::string(R"({"kind":"desfire","applications":[{"aid":1193046,"keySettings":15,)")
        + R"("numberOfKeys":3,"keys":[{"key":"00000000000000000000000000000000","version":0},)"
        + R"({"key":")" + String::toHex(Sim::ZQSam::cardKey(reloadKey, divinput)) + R"(","version":0},)"
        + R"({"key":")" + String::toHex(Sim::ZQSam::cardKey(authKey, divinput)) + R"(","version":0}],)"
        + R"("files":[{"no":2,"type":"data","commSet":0,"accessRights":61166,"size":48,"data":")"
        + String::toHex(file) + R"("},)"
        + R"({"no":3,"type":"value","commSet":1,"accessRights":8464,"lowerLimit":0,"upperLimit":100000,"value":50},)"
        + R"({"no":26,"type":"value","commSet":1,"accessRights":8464,"lowerLimit":0,"upperLimit":2147483647,)"
        + R"("value":1677721600}]}]})";
    return Sim::DESFireCard::fromJson(image);
}

class ZQSamModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        core->insertSam(1, model);
        core->placeCard(card);
        ASSERT_TRUE(driver->open("sim", 0, nullptr));
        ASSERT_TRUE(driver->ISO7816_powerOn(1, &atr));
        ASSERT_TRUE(sam->setDefaultPPS());
    }

    /// A DESFire object on the card in the field, application selected, the SAM assigned.
    std::shared_ptr<DESFire> desfire()
    {
        int type = 0;
        Bytes uid, ats;
        EXPECT_TRUE(driver->searchTag(type, uid, ats, 100));
        auto d = std::make_shared<DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
        EXPECT_EQ(d->selectApplication(0x123456), DESFire::None);
        d->assignZQsam(sam);
        return d;
    }

    std::shared_ptr<Sim::ZQSam> model = makeSam();
    std::shared_ptr<Sim::DESFireCard> card = makeCard();
    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    std::shared_ptr<Sim::CoreDriver> driver = std::make_shared<Sim::CoreDriver>(core);
    std::shared_ptr<ZQsam> sam = std::make_shared<ZQsam>(std::make_shared<NFC::ISO7816>(driver, 1),
                                                         ZQsam::ExpectedATR);
    Bytes atr;
};

TEST_F(ZQSamModelTest, IdentityAndT0Only)
{
    EXPECT_EQ(atr, ZQsam::ExpectedATR);
    EXPECT_EQ(core->slotProtocol(1), 0);

    ZQsam::Version version;
    ASSERT_EQ(sam->getVersion(version), 0);
    EXPECT_EQ(version.major, 3);
    EXPECT_EQ(version.minor, 2);
    EXPECT_EQ(version.productionYear, 23);
    EXPECT_EQ(version.productionMonth, 11);
    EXPECT_EQ(version.productionDay, 5);
    EXPECT_EQ(version.uid, hex("5A51000000000042"));
    EXPECT_EQ(version.batchNo, Bytes{7});
    EXPECT_EQ(version.mode, Bytes{2});
    EXPECT_TRUE(sam->unlocked());
    EXPECT_TRUE(sam->check());

    Bytes versions;
    EXPECT_EQ(sam->getIssuerKeyVersion(versions), 0);
    EXPECT_EQ(versions, hex("0304"));
    ZQsam::SAMbalanceData balance;
    EXPECT_EQ(sam->getSAMbalance(balance), 0);
    EXPECT_EQ(balance.samTransSN, 10u);
    EXPECT_EQ(balance.valueBal, 5000u);
    EXPECT_EQ(balance.countBal, 3u);

    // Any status word can be injected; the command then does nothing.
    model->injectStatus(0x6581);
    ZQsam::SAMinfo info;
    EXPECT_EQ(sam->selectFile(info), 0x6581);
    model->injectStatus(0x91A3, 0x56);
    EXPECT_EQ(sam->getSAMbalance(balance), 0x91A3);
    // Without a card session there is nothing to MAC with.
    Bytes mac;
    EXPECT_EQ(sam->generateMAC(hex("0102"), mac), 0x9103);
}

TEST_F(ZQSamModelTest, DESFireAuthenticationSessionMacsAndBulk)
{
    auto d = desfire();
    ASSERT_EQ(d->authenticate(2, 5, 0, false, 0), DESFire::None) << d->errorstr(DESFire::SAMError);
    ASSERT_TRUE(card->session().active());
    const Bytes sk = card->session().sm.key();
    EXPECT_EQ(model->session().key(), sk);

    // The SAM keeps the card session's running IV: the first MAC after the authentication is
    // the CMAC from a zero vector, each later one goes on from the one before, as on the card.
    Bytes mac;
    ASSERT_EQ(sam->generateMAC(hex("DC1A00000001"), mac), 0);
    EXPECT_EQ(mac, Sim::DESFireAuth::cmac3DES(sk, hex("DC1A00000001")));
    Sim::DESFireAuth::Messaging chain(Sim::DESFireAuth::Scheme::EV1, false, sk);
    EXPECT_EQ(chain.mac(hex("DC1A00000001")), mac);
    EXPECT_EQ(sam->verifyMAC(Bytes{0x00}), 0x6988);
    // The card's MAC form: status, data, MAC over the data followed by the status.
    const Bytes answer = cat({{0x00}, chain.mac({0x00})});
    EXPECT_NE(answer, cat({{0x00}, Sim::DESFireAuth::cmac3DES(sk, {0x00})}));
    EXPECT_EQ(sam->verifyMAC(answer), 0);
    const Bytes withData = cat({{0x00}, hex("0102"), chain.mac(hex("010200"))});
    EXPECT_EQ(sam->verifyMAC(withData), 0);
    Bytes bad = cat({{0x00}, chain.mac({0x00})});
    bad.back() ^= 1;
    EXPECT_EQ(d->verifyMAC(bad), DESFire::SAMError);
    EXPECT_EQ(d->errorstr(DESFire::SAMError), "(6988) MAC Error.");

    // Bulk encipherment over T=0 (APDUs carried as TPDUs with GET RESPONSE): 3DES-CBC without
    // CRC from the running IV, zero in a fresh session; a fresh session deciphers it back.
    for (size_t n : {size_t(8), size_t(246), size_t(247), size_t(1024)}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(d->authenticate(2, 5, 0, false, 0), DESFire::None);
        const Bytes fresh = card->session().sm.key();
        Bytes data = filled(n, 0x21);
        ASSERT_EQ(d->encipherData(data, 0), DESFire::None);
        Bytes padded = filled(n, 0x21);
        padded.resize((n + 7) / 8 * 8, 0x00);
        EXPECT_EQ(data, NFC::Crypto(NFC::Crypto::CBC_3DES, fresh).encrypt(padded));
        ASSERT_EQ(d->authenticate(2, 5, 0, false, 0), DESFire::None);
        data = NFC::Crypto(NFC::Crypto::CBC_3DES, card->session().sm.key()).encrypt(padded);
        ASSERT_EQ(d->decipherData(data, static_cast<unsigned>(n)), DESFire::None);
        EXPECT_EQ(data, filled(n, 0x21));
    }

    // A wrong card key: the card refuses, the SAM's pending authentication is ended.
    card->application(0x123456)->keys[2].value = Bytes(16, 0x11);
    auto other = desfire();
    EXPECT_EQ(other->authenticate_ZQsam(2, 5), DESFire::AuthenticationError);
    // Unknown SAM key.
    EXPECT_EQ(other->authenticate_ZQsam(2, 9), DESFire::SAMError);
    EXPECT_EQ(other->errorstr(DESFire::SAMError), "(6502) SAM Key reference invalid.");
}

TEST_F(ZQSamModelTest, ReloadDebitsTheSAMBalance)
{
    auto d = desfire();
    Bytes out;
    const Bytes amount = hex("000003E8"); // 1000, most significant first
    ASSERT_EQ(d->authForReload(1, 4, 3, divinput, 9, hex("00000001"), amount, hex("0C0100"), out), DESFire::None)
        << d->errorstr(DESFire::SAMError);
    EXPECT_EQ(out.size(), 52u);
    EXPECT_EQ(model->balance().value, 4000u);
    EXPECT_EQ(model->samTransSN(), 11u);
    uint32_t sn = 0, count = 0, days = 0, minutes = 0, value = 0;
    EXPECT_EQ(d->getSAMbalance(sn, count, days, minutes, value), DESFire::None);
    EXPECT_EQ(sn, 11u);
    EXPECT_EQ(value, 4000u);
    EXPECT_EQ(count, 3u);

    // More than the SAM holds.
    EXPECT_EQ(d->reload_ZQcard(1, 4, 3, divinput, 9, hex("00000002"), hex("00002710"), {}, out), DESFire::SAMError);
    EXPECT_EQ(d->errorstr(DESFire::SAMError), "(910c) LSAM balance is insufficient.");
    EXPECT_EQ(model->balance().value, 4000u);
}

// The flows that carry a MAC of the ZQ SAM in the 1A session it opened on the card: the card
// model checks each request's MAC and answers with its own, which the SAM checks in turn.
TEST_F(ZQSamModelTest, MacedValueChangesInTheAuthenticationSession)
{
    auto d = desfire();
    ASSERT_EQ(d->authenticate_ZQsam(2, 5), DESFire::None) << d->errorstr(DESFire::SAMError);
    ASSERT_EQ(card->session().kind, Sim::DESFireAuth::Session::Iso);
    Sim::DESFireAuth::Messaging chain(Sim::DESFireAuth::Scheme::EV1, false, model->session().key());

    core->clearLog();
    ASSERT_EQ(d->increaseZQcardCounter(), DESFire::None) << d->errorstr(DESFire::SAMError);
    const Bytes counterRequest = cat({hex("DC1A00000001"), chain.mac(hex("DC1A00000001"))});
    const Bytes counterAnswer = cat({{0x00}, chain.mac({0x00})});
    bool seen = false;
    for (const auto& e : core->log())
        if (e.medium == Sim::ReaderCore::Medium::Card && !e.request.empty() && e.request[0] == 0xDC) {
            EXPECT_EQ(e.request, counterRequest);
            EXPECT_EQ(e.answer, counterAnswer);
            seen = true;
        }
    EXPECT_TRUE(seen);
    // Key 2 may debit: with the reload MAC and with the ordinary one.
    ASSERT_EQ(d->debit(Purse, 5, false, true, true, {}), DESFire::None) << d->errorstr(DESFire::SAMError);
    ASSERT_EQ(d->debit(Purse, 7, false, true, false, {}), DESFire::None) << d->errorstr(DESFire::SAMError);
    ASSERT_EQ(d->commitTransaction(), DESFire::None);
    auto value = [&](uint8_t no) { return card->application(0x123456)->files[no].value; };
    EXPECT_EQ(value(Counter), 99 * Step);
    EXPECT_EQ(value(Purse), 38);

    // A MAC that does not match: the card refuses it with its integrity error, changes nothing
    // and ends the session, after which the SAM refuses the card's unMACed answer.
    Bytes forged = counterRequest, answer;
    forged.back() ^= 0x01;
    ASSERT_TRUE(d->iso14443()->TDX4(forged, answer));
    EXPECT_EQ(answer, Bytes{0x1E});
    EXPECT_FALSE(card->session().active());
    EXPECT_EQ(d->increaseZQcardCounter(), DESFire::SAMError);
    EXPECT_EQ(d->errorstr(DESFire::SAMError), "(6988) MAC Error.");
    ASSERT_EQ(d->authenticate_ZQsam(2, 5), DESFire::None);
    EXPECT_EQ(d->debit(Purse, 1, false, true, true, Bytes(8, 0x00)), DESFire::IntegrityError);
    EXPECT_EQ(d->commitTransaction(), DESFire::NoChanges);
    EXPECT_EQ(value(Counter), 99 * Step);
    EXPECT_EQ(value(Purse), 38);
}

// One complete reload as the card formats run it: the reload authentication debits the SAM and
// MACs the card command it names, which goes to the card with that MAC (bytes 43 to 50 of the
// answer); then a debit with the reload MAC, the counter raised, and the commit. Every MACed
// command and answer passes the SAM in order, so SAM and card keep one chain.
TEST_F(ZQSamModelTest, CompleteReloadAgainstTheCardModel)
{
    auto d = desfire();
    Bytes out;
    ASSERT_EQ(d->authForReload(1, 4, 3, divinput, 9, hex("00000001"), hex("000003E8"), hex("0C03E8030000"), out),
              DESFire::None)
        << d->errorstr(DESFire::SAMError);
    ASSERT_EQ(card->session().keyNo, 1);
    EXPECT_EQ(model->session().key(), card->session().sm.key());
    ASSERT_EQ(out.size(), 52u);
    const Bytes reloadMac(out.begin() + 43, out.begin() + 51);
    EXPECT_EQ(reloadMac, Sim::DESFireAuth::cmac3DES(card->session().sm.key(), hex("0C03E8030000")));
    ASSERT_EQ(d->credit(Purse, 1000, false, true, false, reloadMac), DESFire::None) << d->errorstr(DESFire::SAMError);
    ASSERT_EQ(d->debit(Purse, 50, false, true, true, {}), DESFire::None) << d->errorstr(DESFire::SAMError);
    ASSERT_EQ(d->increaseZQcardCounter(), DESFire::None) << d->errorstr(DESFire::SAMError);
    ASSERT_EQ(d->commitTransaction(), DESFire::None);
    auto value = [&](uint8_t no) { return card->application(0x123456)->files[no].value; };
    EXPECT_EQ(value(Purse), 1000);
    EXPECT_EQ(value(Counter), 99 * Step);
    EXPECT_EQ(model->balance().value, 4000u);
    EXPECT_EQ(model->samTransSN(), 11u);

    // A credit whose MAC the card does not accept leaves the purse as it was.
    ASSERT_EQ(d->authForReload(1, 4, 3, divinput, 9, hex("00000002"), hex("0000000A"), {}, out), DESFire::None);
    EXPECT_EQ(d->credit(Purse, 10, false, true, false, hex("0001020304050607")), DESFire::IntegrityError);
    EXPECT_EQ(d->commitTransaction(), DESFire::NoChanges);
    EXPECT_EQ(value(Purse), 1000);

    // The card command the reload names must reach the card: when it is left out (a write the
    // reader skips), the SAM's chain is one step ahead and the next reload MAC is refused.
    ASSERT_EQ(d->authForReload(1, 4, 3, divinput, 9, hex("00000003"), hex("0000000A"), hex("0C030A000000"), out),
              DESFire::None);
    EXPECT_EQ(d->debit(Purse, 5, false, true, true, {}), DESFire::IntegrityError);
    EXPECT_EQ(value(Purse), 1000);
}

TEST_F(ZQSamModelTest, UltralightFunctionsAreKeyedAndChecked)
{
    const Bytes uid = hex("04A1B2C3D4E5F6"), counter = hex("00000005"), plain = filled(12, 0x30);
    Bytes enc, back;
    ASSERT_EQ(sam->encryptTpassData(7, 2, 1, 8, uid, counter, plain, enc), 0);
    EXPECT_EQ(enc.size(), 16u);
    EXPECT_EQ(sam->decryptTpassData(7, 2, 1, uid, counter, enc, back), 0);
    EXPECT_EQ(back, plain);
    Bytes again;
    ASSERT_EQ(sam->encryptTpassData(7, 2, 1, 8, uid, counter, plain, again), 0);
    EXPECT_EQ(again, enc); // deterministic
    EXPECT_EQ(sam->decryptTpassData(7, 2, 1, hex("04A1B2C3D4E5F7"), counter, enc, back), 0x9101);
    EXPECT_EQ(sam->decryptTpassData(7, 2, 1, uid, hex("00000006"), enc, back), 0x9101);
    EXPECT_EQ(sam->encryptTpassData(7, 2, 1, 2, uid, counter, plain, enc), 0x9114); // P2 FF
    EXPECT_EQ(sam->decryptTpassData(7, 9, 1, uid, counter, enc, back), 0x91A2);

    Bytes value;
    ASSERT_EQ(sam->encryptTvalueData(7, 2, 1, 11, uid, hex("00000064"), hex("000003E8"), plain, value), 0);
    EXPECT_EQ(value.size(), 60u);
    EXPECT_EQ(sam->decryptTvalueData(7, 2, 1, uid, hex("000003E8"), Bytes(value.begin(), value.begin() + 16), back),
              0);
    EXPECT_EQ(back, plain);
    // TVALUE is bound to no counter: any counter deciphers it, and a TPASS cryptogram does not
    // pass for one.
    EXPECT_EQ(sam->decryptTvalueData(7, 2, 1, uid, hex("00000000"), Bytes(value.begin(), value.begin() + 16), back), 0);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(sam->decryptTvalueData(7, 2, 1, uid, counter, enc, back), 0x9101);

    Bytes cert;
    ASSERT_EQ(sam->generateIssuerCert(2, 1, 7, hex("04A1B2C3D4E5F6" "2301" "0000"), cert), 0);
    EXPECT_EQ(cert.size(), 2u);
    Bytes cert9;
    ASSERT_EQ(sam->generateIssuerCert(2, 1, 7, hex("04A1B2C3D4E5F6" "2301"), cert9), 0);
    EXPECT_EQ(sam->checkIssueCertUL48(7, 2, 1, uid, hex("2301"), cert9), 0);
    // The issuer's form leads uid || issueDate with 01 VKSETissuer: the same certificate.
    Bytes cert11;
    ASSERT_EQ(sam->generateIssuerCert(2, 1, 7, hex("0101" "04A1B2C3D4E5F6" "2301"), cert11), 0);
    EXPECT_EQ(cert11, cert9);
    cert9[0] ^= 0xFF;
    EXPECT_EQ(sam->checkIssueCertUL48(7, 2, 1, uid, hex("2301"), cert9), 0x9131);

    Bytes c, p;
    ASSERT_EQ(sam->encryptDecryptData(7, 2, 1, filled(8), true, filled(16, 0x40), c), 0);
    ASSERT_EQ(sam->encryptDecryptData(7, 2, 1, filled(8), false, c, p), 0);
    EXPECT_EQ(p, filled(16, 0x40));
    EXPECT_EQ(sam->encryptDecryptData(7, 2, 1, filled(8), true, filled(12), c), 0x9113);

    Bytes sign;
    EXPECT_EQ(sam->getSAMsign(1, 2, 3, filled(4), filled(4), filled(4), filled(8), sign), 0);
    EXPECT_EQ(sign.size(), 44u);
}

TEST_F(ZQSamModelTest, AdministrationKeySetsAndBalanceLoads)
{
    ZQsam::SAMinitData init;
    Bytes out;
    const Bytes samId = model->uid();
    // Out of order: no operation opened.
    EXPECT_EQ(sam->addUpdateKeySet(true, true, 5, samId, 1, 1, 2, 6, 1, filled(28, 0x70), out), 0x9103);
    ASSERT_EQ(sam->initializeSAM(4, init), 0);
    EXPECT_EQ(init.samId, samId);
    EXPECT_EQ(init.transSeq, 10u);
    ASSERT_EQ(sam->addUpdateKeySet(true, true, 5, samId, 1, 1, 2, 6, 2, filled(56, 0x70), out), 0);
    // Keys of a set are numbered in the order loaded since the opening command.
    EXPECT_EQ(model->key(5, 2, 0), filled(16, 0x70));
    EXPECT_EQ(model->key(5, 2, 1), filled(16, 0x70 + 28));
    // Adding again is a duplicate; updating needs its own opening.
    ASSERT_EQ(sam->initializeSAM(4, init), 0);
    EXPECT_EQ(sam->addUpdateKeySet(true, true, 5, samId, 1, 1, 2, 6, 1, filled(28, 0x10), out), 0x9105);
    ASSERT_EQ(sam->initializeSAM(6, init), 0);
    EXPECT_EQ(sam->addUpdateKeySet(false, true, 5, samId, 1, 1, 2, 6, 1, filled(28, 0x10), out), 0);
    EXPECT_EQ(model->key(5, 2, 0), filled(16, 0x10));
    EXPECT_EQ(sam->addUpdateKeySet(true, true, 5, filled(8), 1, 1, 2, 6, 1, filled(28, 0x10), out), 0x9103);

    ASSERT_EQ(sam->initializeSAM(2, init), 0);
    EXPECT_EQ(sam->updateIssuer(samId, 9, filled(4), out), 0);
    EXPECT_EQ(out.size(), 4u);
    ASSERT_EQ(sam->initializeSAM(10, init), 0);
    EXPECT_EQ(init.issuerId, 9);
    EXPECT_EQ(sam->onlineAuth(filled(8), filled(8), filled(4), out), 0x9101);

    // Load, then unload more than there is.
    ZQsam::SAMinitReloadData data;
    ASSERT_EQ(sam->initReloadSAM(true, 1, data), 0);
    EXPECT_EQ(data.valueBal, 5000u);
    EXPECT_EQ(data.valueMaxBal, 10000u);
    ZQsam::SAMreloadReq request;
    request.valueBal = 2500;
    request.countBal = 7;
    request.hostTransSN = 77;
    request.date = hex("20231105120000");
    request.sign2 = filled(4);
    request.hostRandom = filled(8);
    ZQsam::SAMreloadResp response;
    EXPECT_EQ(sam->reloadSAM(true, 2, request, response), 0x9103); // load type differs
    ASSERT_EQ(sam->initReloadSAM(true, 1, data), 0);
    ASSERT_EQ(sam->reloadSAM(true, 1, request, response), 0);
    EXPECT_EQ(response.valueBal, 7500u);
    EXPECT_EQ(response.countBal, 10u);
    EXPECT_EQ(response.hostTransSN, 77u);
    EXPECT_EQ(response.transValueBal, 2500u);
    EXPECT_EQ(response.samTransSN, 11u);
    EXPECT_EQ(response.date, request.date);
    ASSERT_EQ(sam->initReloadSAM(false, 1, data), 0);
    EXPECT_EQ(data.lastLoadRec.valueBal, 7500u);
    EXPECT_EQ(data.lastLoadRec.hostTransSN, 77u);
    request.valueBal = 8000;
    EXPECT_EQ(sam->reloadSAM(false, 1, request, response), 0x910C);
    ASSERT_EQ(sam->initReloadSAM(true, 1, data), 0);
    EXPECT_EQ(sam->reloadSAM(true, 1, request, response), 0x910B);
    EXPECT_EQ(model->balance().value, 7500u);

    // The scenario image keeps keys and balances.
    auto copy = Sim::ZQSam::fromJson(model->dump());
    EXPECT_EQ(copy->dump(), model->dump());
    EXPECT_EQ(copy->key(1, 3, 5), authKey);
    EXPECT_EQ(copy->balance().value, 7500u);
    for (const char* bad : {"[]", R"({"kind":"desfire"})", R"({"uid":"0102"})", R"({"keys":[{"idCenter":1}]})",
                            R"({"issuerKeyVersions":"010203"})"})
        EXPECT_THROW(Sim::ZQSam::fromJson(bad), std::invalid_argument) << bad;
    std::string error;
    auto made = Sim::ModelFactory::sam(model->dump(), error);
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(made->kind(), "zqsam");
    EXPECT_EQ(made->dump(), model->dump());
}

// One reload flow and a 1 KiB bulk encipherment through the TWN4 simulator on a pty, the ZQ SAM
// in slot 1.
TEST(ZQSamTwn4, ReloadAndBulkOverThePty)
{
    auto core = std::make_shared<Sim::ReaderCore>();
    auto model = makeSam();
    auto card = makeCard();
    core->insertSam(1, model);
    core->placeCard(card);
    Twn4Testing::PatientProbes probes;
    Sim::Twn4Simulator simulator(core, 2);
    ASSERT_TRUE(simulator.start()) << simulator.error();
    auto driver = std::make_shared<ElatecTWN::Driver>();
    std::string error;
    ASSERT_TRUE(driver->open(simulator.path(), 115200, &error)) << error;

    Bytes atr;
    ASSERT_TRUE(driver->ISO7816_powerOn(1, &atr));
    EXPECT_EQ(atr, ZQsam::ExpectedATR);
    auto sam = std::make_shared<ZQsam>(std::make_shared<NFC::ISO7816>(driver, 1), atr);
    ASSERT_TRUE(sam->setDefaultPPS());
    ZQsam::SAMinfo info;
    ASSERT_EQ(sam->selectFile(info), 0);

    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 100));
    DESFire d(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    ASSERT_EQ(d.selectApplication(0x123456), DESFire::None);
    d.assignZQsam(sam);
    Bytes out;
    ASSERT_EQ(d.authForReload(1, 4, 3, divinput, 10, hex("00000001"), hex("00000064"), hex("0C0364000000"), out),
              DESFire::None);
    EXPECT_EQ(model->balance().value, 4900u);
    // The reload's last steps: the credit it names with the MAC of its answer, the counter, commit.
    ASSERT_EQ(d.credit(Purse, 100, false, true, false, Bytes(out.begin() + 43, out.begin() + 51)), DESFire::None);
    ASSERT_EQ(d.increaseZQcardCounter(), DESFire::None);
    ASSERT_EQ(d.commitTransaction(), DESFire::None);
    EXPECT_EQ(card->application(0x123456)->files[Purse].value, 150);
    EXPECT_EQ(card->application(0x123456)->files[Counter].value, 99 * Step);

    ASSERT_EQ(d.authenticate_ZQsam(2, 5), DESFire::None);
    core->clearLog();
    Bytes data = filled(1024, 0x01);
    const double start = Clock::millis();
    ASSERT_EQ(d.encipherData(data, 0), DESFire::None);
    const double elapsed = Clock::elapsedMillis(start);
    size_t frames = 0;
    for (const auto& e : core->log())
        if (e.medium == Sim::ReaderCore::Medium::Sam) ++frames;
    EXPECT_EQ(frames, 5u); // 246 + 246 + 246 + 246 + 40
    std::printf("1 KiB encipherment over the pty: %zu APDUs, %.1f ms\n", frames, elapsed);
    // CBC from the session's IV, zero right after the authentication; a fresh session takes
    // cipher text of its own key back.
    EXPECT_EQ(data, NFC::Crypto(NFC::Crypto::CBC_3DES, card->session().sm.key()).encrypt(filled(1024, 0x01)));
    ASSERT_EQ(d.authenticate_ZQsam(2, 5), DESFire::None);
    data = NFC::Crypto(NFC::Crypto::CBC_3DES, card->session().sm.key()).encrypt(filled(1024, 0x01));
    ASSERT_EQ(d.decipherData(data, 1024), DESFire::None);
    EXPECT_EQ(data, filled(1024, 0x01));
    driver->close();
}

} // namespace
