#include "cards/Cards.h"

#include "cards/VornDESv1/CardReader.h"
#include "rfid/CardReaderFactory.h"

namespace Cards {

void registerReaders()
{
    using RFID::CardReaderFactory;
    // Each card format adds its line here.
    CardReaderFactory::registerReader("VornDESv1", CardReaderFactory::SamMaker(&VornDESv1::CardReader::make));
}

} // namespace Cards
