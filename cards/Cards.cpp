/*
 * Fills the card reader factory with one entry for each card format, pairing a format name with a
 * callable that builds the reader. The formats differ in what they are built from, and the wrapper
 * around the callable says which: SamMaker and AidMaker here wrap a format's own make function,
 * while SamsMaker passes on the whole SAM collection. No reader is constructed in this code; the
 * lambdas and make functions are only handed over. Each name is spelled exactly like the namespace
 * of its format.
 */
#include "cards/Cards.h"

#include "cards/EMV/CardReader.h"
#include "cards/NDC/CardReader.h"
#include "cards/Pavik/CardReader.h"
#include "cards/PavikAcc/CardReader.h"
#include "cards/PavikFac/CardReader.h"
#include "cards/QuedarDES/CardReader.h"
#include "cards/QuedarLUC/CardReader.h"
#include "cards/QuedarLUCv2/CardReader.h"
#include "cards/TovasDESv1/CardReader.h"
#include "cards/UrbiDESv1/CardReader.h"
#include "cards/UrbiLUCv1/CardReader.h"
#include "cards/VornDESv1/CardReader.h"
#include "cards/VornDESv2/CardReader.h"
#include "cards/VornDESv3/CardReader.h"
#include "cards/VornDESv4/CardReader.h"
#include "cards/VornLUC/CardReader.h"
#include "cards/VornLUCv2/CardReader.h"
#include "rfid/CardReaderFactory.h"

namespace Cards {

// A new format needs two edits: the include of its CardReader.h above and a registerReader call
// here, with the wrapper that fits the arguments its reader takes.
void registerReaders()
{
    using RFID::CardReaderFactory;
    // Each card format adds its line here.
    CardReaderFactory::registerReader("VornDESv1", CardReaderFactory::SamMaker(&VornDESv1::CardReader::make));
    // Versions 2 to 4 go in as AidMaker, unlike version 1 above, so the wrapper can't be copied
    // from one version of a family to another without looking at its make function.
    CardReaderFactory::registerReader("VornDESv2", CardReaderFactory::AidMaker(&VornDESv2::CardReader::make));
    CardReaderFactory::registerReader("VornDESv3", CardReaderFactory::AidMaker(&VornDESv3::CardReader::make));
    CardReaderFactory::registerReader("VornDESv4", CardReaderFactory::AidMaker(&VornDESv4::CardReader::make));
    CardReaderFactory::registerReader(
        "VornLUC", CardReaderFactory::SamsMaker([](CardReaderFactory::Tag tag, const CardReaderFactory::Sams& sams) {
            // The tag comes in by value and is moved on into the new reader; the SAM collection is
            // passed as received, so choosing a SAM from it is left to the reader.
            return std::make_shared<VornLUC::CardReader>(std::move(tag), sams);
        }));
    CardReaderFactory::registerReader(
        "VornLUCv2", CardReaderFactory::SamsMaker([](CardReaderFactory::Tag tag, const CardReaderFactory::Sams& sams) {
            return std::make_shared<VornLUCv2::CardReader>(std::move(tag), sams);
        }));
    CardReaderFactory::registerReader("EMV", CardReaderFactory::SamMaker(&EMV::CardReader::make));
    CardReaderFactory::registerReader("QuedarDES", CardReaderFactory::SamMaker(&QuedarDES::CardReader::make));
    CardReaderFactory::registerReader(
        "QuedarLUC", CardReaderFactory::SamsMaker([](CardReaderFactory::Tag tag, const CardReaderFactory::Sams& sams) {
            return std::make_shared<QuedarLUC::CardReader>(std::move(tag), sams);
        }));
    CardReaderFactory::registerReader(
        "QuedarLUCv2", CardReaderFactory::SamsMaker([](CardReaderFactory::Tag tag, const CardReaderFactory::Sams& sams) {
            return std::make_shared<QuedarLUCv2::CardReader>(std::move(tag), sams);
        }));
    CardReaderFactory::registerReader("TovasDESv1", CardReaderFactory::AidMaker(&TovasDESv1::CardReader::make));
    // The one SamsMaker entry that uses a make function; the others construct their reader
    // directly in a lambda.
    CardReaderFactory::registerReader("NDC", CardReaderFactory::SamsMaker(&NDC::CardReader::make));
    CardReaderFactory::registerReader(
        "UrbiLUCv1", CardReaderFactory::SamsMaker([](CardReaderFactory::Tag tag, const CardReaderFactory::Sams& sams) {
            return std::make_shared<UrbiLUCv1::CardReader>(std::move(tag), sams);
        }));
    CardReaderFactory::registerReader("UrbiDESv1", CardReaderFactory::SamMaker(&UrbiDESv1::CardReader::make));
    CardReaderFactory::registerReader(
        "Pavik", CardReaderFactory::SamsMaker([](CardReaderFactory::Tag tag, const CardReaderFactory::Sams& sams) {
            return std::make_shared<Pavik::CardReader>(std::move(tag), sams);
        }));
    CardReaderFactory::registerReader(
        "PavikFac", CardReaderFactory::SamsMaker([](CardReaderFactory::Tag tag, const CardReaderFactory::Sams& sams) {
            return std::make_shared<PavikFac::CardReader>(std::move(tag), sams);
        }));
    CardReaderFactory::registerReader(
        "PavikAcc", CardReaderFactory::SamsMaker([](CardReaderFactory::Tag tag, const CardReaderFactory::Sams& sams) {
            return std::make_shared<PavikAcc::CardReader>(std::move(tag), sams);
        }));
}

} // namespace Cards
