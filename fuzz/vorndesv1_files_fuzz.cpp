// VornDESv1 card files from arbitrary bytes: file 1 takes the first 55 input bytes, file 3
// the next 35, file 2 the rest (zero-filled to its 1846 bytes, so the log header comes from
// the input). The reader reads the card model holding them: it must give a card or error 202,
// never read outside the files, and the log records must decode their own bytes alone.
#include "Log.h"
#include "cards/VornDESv1/CardReader.h"
#include "nfc/NFCReader.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using NFC::Bytes;

namespace {

Bytes slice(const uint8_t* data, size_t size, size_t from, size_t n)
{
    Bytes out(n, 0);
    for (size_t i = 0; i < n && from + i < size; ++i) out[i] = data[from + i];
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Log::setHook([](int, const std::string&) {}, false);
        return true;
    }();
    (void)quiet;

    // Application 3 with the format's files, free access, plain communication.
    const std::string image = R"({"kind":"desfire","applications":[{"aid":3,"keySettings":15,"numberOfKeys":1}]})";
    const auto model = Sim::DESFireCard::fromJson(image);
    Sim::DESFireCard::Application app;
    app.files[0].type = Sim::DESFireCard::Value;
    app.files[0].upperLimit = 0xFFFFFF;
    app.files[0].value = static_cast<int32_t>(slice(data, size, 0, 1)[0]);
    const std::pair<uint8_t, std::pair<size_t, size_t>> layout[] = {{1, {0, 55}}, {3, {55, 35}}, {2, {90, 1846}}};
    for (const auto& [no, range] : layout) {
        app.files[no].type = Sim::DESFireCard::StandardData;
        app.files[no].data = slice(data, size, range.first, range.second);
    }
    model->application(3)->files = app.files;

    auto core = std::make_shared<Sim::ReaderCore>();
    core->placeCard(model);
    auto driver = std::make_shared<Sim::CoreDriver>(core);
    driver->open("sim", 0, nullptr);
    int type = 0;
    Bytes uid, ats;
    if (!driver->searchTag(type, uid, ats, 100)) std::abort();
    auto tag = std::make_shared<NFC::DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats);

    VornDESv1::CardReader reader(tag, nullptr);
    const auto card = std::dynamic_pointer_cast<VornDESv1::Card>(reader.read(0, 0));
    if (card) {
        (void)card->expiryDate();
        (void)card->blockDate();
        (void)card->lastLogEntry().timestamp();
    } else if (reader.error().code() != 202) {
        std::abort();
    }

    VornDESv1::LogHeader header;
    VornDESv1::LogEntry entry;
    const Bytes raw(data, data + size);
    try {
        header.fromVector(raw);
        entry.fromVector(raw);
        if (entry.toVector().size() != VornDESv1::LogEntry::Size) std::abort();
    } catch (const std::out_of_range&) {
        if (size >= VornDESv1::LogEntry::Size) std::abort();
    }
    return 0;
}
