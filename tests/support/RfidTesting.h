#pragma once

#include "rfid/CardReader.h"

#include <memory>
#include <string>

// Seams for tests and benchmarks of the card manager core.
namespace RfidTesting {

// A card-format reader that only has a name and a tag: what a recording maker hands back.
class NamedReader : public RFID::CardReader {
public:
    NamedReader(const std::string& name, std::shared_ptr<NFC::Tag> tag) : CardReader(name, std::move(tag), nullptr) { }
    std::shared_ptr<RFID::Card> create(bool) override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned int, unsigned int) override { return nullptr; }
    std::shared_ptr<RFID::Card> write(const VariantMap&) override { return nullptr; }
};

} // namespace RfidTesting
