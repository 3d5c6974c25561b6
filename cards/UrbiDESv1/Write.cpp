#include "cards/UrbiDESv1/CardReader.h"

namespace UrbiDESv1 {

// Writing this format is not built yet: a request is refused before the card is touched.
std::shared_ptr<RFID::Card> CardReader::write(const VariantMap&)
{
    setError("write", "Writing UrbiDESv1 cards is not supported yet");
    return addSamMetadataToError();
}

} // namespace UrbiDESv1
