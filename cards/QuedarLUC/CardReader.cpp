/*
 * Binds the shared Reader to the 26-byte info record by handing its constructor one static set of
 * sizes, flags and field tables.
 */
#include "cards/QuedarLUC/CardReader.h"

#include "cards/QuedarLUC/Fields.h"

namespace QuedarLUC {

const Version& CardReader::version()
{
    static const Version v{"QuedarLUC", 26, 2, 3, false, Fields::info(false), Fields::layout(false)};
    return v;
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : Reader(version(), std::move(tag), sams)
{
}

CardReader::~CardReader() = default;

} // namespace QuedarLUC
