#pragma once

#include "Log.h"
#include "rfid/CardReader.h"
#include "rfid/Config.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class SAM;
class Tag;
} // namespace NFC

namespace RFID {

/// Picks the card-format reader for a detected tag: Ultralight tags by whether they answer
/// GET_VERSION and by one byte of the card, DESFire tags by the first of their applications
/// that the configured table names, EMV tags always "EMV"; or makes the reader a template
/// name asks for. Keeps no state between tags and runs on the manager thread only.
///
/// The 17 template names are fixed; each name's reader is made by a maker of the name's form
/// that the card formats register at start-up (Cards::registerReaders). A name without a
/// maker makes no reader, exactly as an unknown name. The registry is filled before the
/// manager starts and only read afterwards.
class CardReaderFactory {
public:
    using Reader = std::shared_ptr<CardReader>;
    using Tag = std::shared_ptr<NFC::Tag>;
    using Sam = std::shared_ptr<NFC::SAM>;
    using Sams = std::vector<Sam>;

    /// Reader from the tag and the first SAM (empty when there is none).
    using SamMaker = std::function<Reader(Tag, Sam)>;
    /// Reader from the tag, the first SAM and the application's AID.
    using AidMaker = std::function<Reader(Tag, Sam, unsigned int)>;
    /// Reader from the tag and all SAMs.
    using SamsMaker = std::function<Reader(Tag, const Sams&)>;

    /// Fills the row of a name with a maker. False, and nothing changes, for a name outside
    /// the table or a maker of another form than the row's; an empty maker empties the row.
    static bool registerReader(const std::string& name, SamMaker maker);
    static bool registerReader(const std::string& name, AidMaker maker);
    static bool registerReader(const std::string& name, SamsMaker maker);

    /// The whole registry, to put back later (tests that register fakes).
    class Registry;
    static std::shared_ptr<const Registry> registry();
    static void restore(const std::shared_ptr<const Registry>& registry);

    static Reader create(const Config& config, Tag tag, const Sams& sams);
    static Reader processUltralightCard(std::vector<std::string> allowed, Tag tag, Sams sams);
    static Reader processDESFireCard(std::map<int, std::string> applications, Tag tag, Sams sams);
    /// aid 0 stands for the row's default AID.
    static Reader createFromTemplateName(const std::string& name, Tag tag, const Sams& sams, unsigned int aid);
    /// Whether createFromTemplateName has a maker for the name; asks nothing of any card.
    static bool knows(const std::string& name);

    /// One line with "[RFIDCardReaderFactory] " in front of the format.
    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
};

} // namespace RFID
