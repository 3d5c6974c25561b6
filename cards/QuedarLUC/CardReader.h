#pragma once

#include "cards/QuedarLUC/Reader.h"

#include <memory>
#include <vector>

namespace NFC {
class SAM;
class Tag;
} // namespace NFC

namespace QuedarLUC {

/// The transit card on an Ultralight C, first version: a 26-byte info record, its MAC followed
/// by 00 00 in page 12, the layout bit in byte 3 of page 13 (00 00 00 01 selects layout B).
class CardReader : public Reader {
public:
    static const Version& version();

    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~CardReader() override;
};

} // namespace QuedarLUC
