#pragma once
// The UrbiDESv1 card and ZQ SAM of the cross-check (tools/crosscheck/golden/urbidesv1.txt), the
// ZQ SAM put into a slot of the simulated reader, and the map a read of the full card gives.
#include "nfc/ISO7816.h"
#include "nfc/NFCReader.h"
#include "nfc/ZQsam.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/zqsam/ZQSam.h"
#include "support/Golden.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>

namespace UrbiDESTesting {

inline GoldenCase golden(const std::string& op, const std::string& name)
{
    static const std::vector<GoldenCase> cases = readGolden("urbidesv1.txt");
    return findGolden(cases, op, name);
}

/// The card ("urbidesv1_card") or SAM ("urbidesv1_sam") image as JSON text.
inline std::string image(const std::string& name)
{
    const NFC::Bytes b = golden("image", name).b("json");
    return std::string(b.begin(), b.end());
}

/// What read(2, 2) gives of the full card with the ZQ SAM, written down by hand.
inline nlohmann::json expectedCard()
{
    std::ifstream in(VORN_SOURCE_DIR "/tests/cards/urbidesv1_card.json");
    return nlohmann::json::parse(in);
}

/// The ZQ SAM model in the slot, powered on and ready, as the daemon's SAM object.
inline std::shared_ptr<NFC::ZQsam> insertZqSam(Sim::ReaderCore& core, const std::shared_ptr<NFC::Driver>& driver,
                                               int slot = 0)
{
    EXPECT_TRUE(core.insertSam(slot, Sim::ZQSam::fromJson(image("urbidesv1_sam"))));
    NFC::Bytes atr;
    EXPECT_TRUE(driver->ISO7816_powerOn(slot, &atr));
    auto sam = std::make_shared<NFC::ZQsam>(std::make_shared<NFC::ISO7816>(driver, slot), NFC::ZQsam::ExpectedATR);
    EXPECT_TRUE(sam->setDefaultPPS());
    return sam;
}

} // namespace UrbiDESTesting
