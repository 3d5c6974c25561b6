#include "cards/Cards.h"

#include "rfid/CardReaderFactory.h"

namespace Cards {

void registerReaders()
{
    // Each card format adds its line here:
    //   RFID::CardReaderFactory::registerReader("<name>", <maker of the name's form>);
}

} // namespace Cards
