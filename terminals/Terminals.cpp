#include "terminals/Terminals.h"

#include "nfc/NFCReader.h"
#include "terminals/Yarus/Driver.h"
#include "terminals/cvend/Driver.h"

#include <memory>

namespace Terminals {

void registerDrivers()
{
    NFC::Reader::DriverFactory factory = NFC::Reader::driverFactory();
    // The maker only builds: the facade opens what it gets.
    factory.cVend = [] { return std::make_shared<CVendRemote::Driver>(); };
    factory.yarus = [] { return std::make_shared<YarusRemote::Driver>(); };
    NFC::Reader::setDriverFactory(factory);
}

} // namespace Terminals
