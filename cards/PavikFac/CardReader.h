#pragma once

#include "cards/Pavik/ProfileReader.h"

#include <memory>
#include <vector>

namespace PavikFac {

/// Reader of the faculty-member variant of the Pavik card, application 0xF2EEF0, with the
/// keys, files and flows of the academic card and its own fields:
///  - file 0, "profile1/": uniqueCode (12 bytes as 24 hex digits; written from hex text of
///    either case, cut or zero-filled), studentshipType, facultyMemberGrade (8 bits);
///  - file 1, "profile2/": institutionId (8 bits), department, departmentAddressCity,
///    departmentAddressPrefecture (16 bits, from byte 1);
///  - file 2, "profile3/": the five texts of the academic card; bytes 280 to 282 written 0.
class CardReader : public Pavik::ProfileReader {
public:
    static constexpr uint32_t AID = 0xF2EEF0;

    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~CardReader() override;

    static const Layout& cardLayout();

    bool readProfile1(VariantMap& map) { return readProfile(0, map); }
    bool readProfile2(VariantMap& map) { return readProfile(1, map); }
    bool readProfile3(VariantMap& map) { return readProfile(2, map); }
    bool writeProfile1(const VariantMap& data) { return writeProfile(0, data); }
    bool writeProfile2(const VariantMap& data) { return writeProfile(1, data); }
    bool writeProfile3(const VariantMap& data) { return writeProfile(2, data); }
};

} // namespace PavikFac
