#pragma once

#include "cards/QuedarLUC/Reader.h"

#include <memory>
#include <vector>

namespace NFC {
class SAM;
class Tag;
class Ultralight;
} // namespace NFC

namespace QuedarLUCv2 {

/// The transit card on an Ultralight C, second version: a 28-byte info record ending in the
/// rider type, its MAC alone in page 12, the layout bit in byte 0 of page 13 (01 00 00 00
/// selects layout B), and lock bits 0-2 of lock byte 0 set at personalisation, which is how a
/// card of this version is told from the first.
class CardReader : public QuedarLUC::Reader {
public:
    static const QuedarLUC::Version& version();

    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~CardReader() override;

    /// 5 when any of bits 0-2 of lock byte 0 is set, else 2 (also when page 2 cannot be read).
    static int readCardVersion(const std::shared_ptr<NFC::Ultralight>& ultralight);
};

} // namespace QuedarLUCv2
