/*
 * Supplies the shared Ultralight C transit reader with the constants of version 2; reading,
 * writing and MACs stay in the base class.
 */
#include "cards/QuedarLUCv2/CardReader.h"

#include "cards/QuedarLUC/Fields.h"
#include "rfid/UltralightProbes.h"

namespace QuedarLUCv2 {

const QuedarLUC::Version& CardReader::version()
{
    // Static, because the base class keeps a reference to it.
    static const QuedarLUC::Version v{"QuedarLUCv2", 28, 0, 0, true, QuedarLUC::Fields::info(true),
                                      QuedarLUC::Fields::layout(true)};
    return v;
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : QuedarLUC::Reader(version(), std::move(tag), sams)
{
}

CardReader::~CardReader() = default;

int CardReader::readCardVersion(const std::shared_ptr<NFC::Ultralight>& ultralight)
{
    // 2 also when no tag is given.
    return ultralight ? RFID::UltralightProbes::quedarLUCv2CardVersion(ultralight) : 2;
}

} // namespace QuedarLUCv2
