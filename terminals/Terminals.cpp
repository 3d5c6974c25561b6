/*
 * Puts makers for three payment-terminal drivers into the reader's driver factory.
 */
#include "terminals/Terminals.h"

#include "nfc/NFCReader.h"
#include "terminals/Monet/Driver.h"
#include "terminals/Yarus/Driver.h"
#include "terminals/cvend/Driver.h"

#include <memory>

namespace Terminals {

void registerDrivers(const Monet::Settings& monet)
{
    // A local copy: the edits take effect only through setDriverFactory below.
    NFC::Reader::DriverFactory factory = NFC::Reader::driverFactory();
    // The makers only build: the facade opens what it gets.
    factory.cVend = [] { return std::make_shared<CVendRemote::Driver>(); };
    factory.yarus = [] { return std::make_shared<YarusRemote::Driver>(); };
    // Captured by value, because the maker may run after the caller's settings, or the default
    // argument, are gone.
    factory.monet = [monet] { return std::make_shared<Monet::Driver>(monet); };
    NFC::Reader::setDriverFactory(factory);
}

} // namespace Terminals
