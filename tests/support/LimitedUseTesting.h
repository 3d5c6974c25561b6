#pragma once
// The bench of the Ultralight reader bases and the limited-use card formats: the simulated
// reader (in process) with an Ultralight card model in the field and the MIFARE SAM model in
// slot 0, built from the fixtures of the Python cross-check (golden/limiteduse.txt).

#include "VariantMap.h"
#include "nfc/MifareSAM.h"
#include "nfc/Ultralight.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/ultralight/UltralightCard.h"
#include "support/Golden.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class ZQsam;
}
namespace Sim {
class ZQSam;
}

namespace LimitedUseTesting {

// The golden fixtures, by tag name.
struct Fixtures
{
    std::string samImage;                      // the model's JSON image (AV2 mode)
    NFC::Bytes hostKey;                        // entry 0, unlocks the SAM
    std::map<std::string, NFC::Bytes> uid;     // "blank", "luc", "v2a", "v2b", "v2other", "ulc"
    std::map<std::string, uint32_t> pwd;       // the password the SAM derives for the UID
    std::map<std::string, uint16_t> pack;
    std::map<std::string, NFC::Bytes> pages;   // card images: pages 3 to 40
    std::map<std::string, VariantMap> values;  // what a read of the image must give
    NFC::Bytes blankCert;                      // VornLUC: certificate of a created card's data
    NFC::Bytes blankMac;                       // VornLUCv2: MAC of a zero layout
    NFC::Bytes ulcKey;                         // entry 0x20 diversified with uid["ulc"]
};
const Fixtures& fixtures();

// A page as the card model holds it.
uint32_t word(const NFC::Bytes& page);

class Bench {
public:
    Bench();
    ~Bench();

    // An EV1 of 41 pages: blank, or holding the image of a fixture (pages 3 to 40, with the
    // fixture's UID).
    std::shared_ptr<Sim::UltralightCard> placeEV1(const std::string& fixture = "");
    std::shared_ptr<Sim::UltralightCard> placeUltralightC(const NFC::Bytes& uid);
    // A search, as the card manager's polling does: selects the card again.
    std::shared_ptr<NFC::Ultralight> tap();
    // The SAM model in slot 0, powered and unlocked through the client.
    std::shared_ptr<NFC::MifareSAM> insertSam();
    // A MIFARE SAM model from an image (AV2 mode) in a slot, powered and unlocked with the host
    // key (entry 0). The model stays in samModels[slot].
    std::shared_ptr<NFC::MifareSAM> insertSam(int slot, const std::string& image, const NFC::Bytes& hostKey);
    // A SAM of another kind (a ZQ SAM's ATR) in slot 1, powered.
    std::shared_ptr<NFC::SAM> insertOtherSam();
    // The ZQ SAM model in slot 0 with the keys of golden/urbilucv1.txt and these issuer key-set
    // versions, powered.
    std::shared_ptr<NFC::ZQsam> insertZQSam(const NFC::Bytes& issuerKeyVersions = {0x00, 0x01});

    // The card frames (request bodies without CRC) since the last clear.
    std::vector<NFC::Bytes> cardRequests() const;
    // Pages of the WRITE frames, in order.
    std::vector<int> writtenPages() const;
    // Number of card frames whose command byte is cmd.
    size_t count(uint8_t cmd) const;
    // The SAM commands (CLA INS P1 P2 [Lc data] [Le]) since the last clear.
    std::vector<NFC::Bytes> samCommands() const;
    // The ZQ SAM's commands as sent (T=0 headers with their data), GET RESPONSE left out.
    std::vector<NFC::Bytes> zqCommands() const;
    // Number of ZQ SAM commands with this INS.
    size_t zqCount(uint8_t ins) const;
    void clearLog() { core->clearLog(); }
    // Arms a fault on the n-th card exchange from now.
    void cardFault(Sim::ReaderCore::Fault::Kind kind, int after = 1, int value = 0);
    void samFault(Sim::ReaderCore::Fault::Kind kind, int after = 1, int value = 0, int slot = 0);

    std::shared_ptr<Sim::ReaderCore> core;
    std::shared_ptr<Sim::CoreDriver> driver;
    std::shared_ptr<Sim::UltralightCard> card;
    std::shared_ptr<Sim::MifareSamModel> samModel;
    std::map<int, std::shared_ptr<Sim::MifareSamModel>> samModels;
    std::shared_ptr<NFC::MifareSAM> sam;
    std::shared_ptr<Sim::ZQSam> zqModel;
    std::shared_ptr<NFC::ZQsam> zq;
    std::shared_ptr<NFC::Ultralight> tag;
};

// Every value of a map as "key=value" lines, for readable comparisons.
std::string dump(const VariantMap& map);

} // namespace LimitedUseTesting
