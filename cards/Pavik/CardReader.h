#pragma once

#include "cards/Pavik/ProfileReader.h"

#include <memory>
#include <vector>

namespace Pavik {

/// Reader of the Pavik academic identity card, application 0xF0EEF0: the student's profile in
/// three files (little-endian integers, DateC dates, texts as the card's bytes), each branch
/// with its whole file as "<branch>/rawdata" (read only):
///  - file 0, "profile1/": uniqueCode (12-byte text), validPeriodFrom, validPeriodTo;
///  - file 1, "profile2/": studentshipType, institutionId (8 bits), department,
///    departmentAddressCity, departmentAddressPrefecture, studentAddressLine1,
///    studentAddressLine2 (16-bit numbers), 4 bytes written 0;
///  - file 2, "profile3/": academicNumber (40), firstName, lastName (80), firstNameLatin,
///    lastNameLatin (40), entryDate (DateC at 280), erasmus (byte 282, non-zero true).
class CardReader : public ProfileReader {
public:
    static constexpr uint32_t AID = 0xF0EEF0;

    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~CardReader() override;

    static const Layout& cardLayout();

    bool readStudentProfile1(VariantMap& map) { return readProfile(0, map); }
    bool readStudentProfile2(VariantMap& map) { return readProfile(1, map); }
    bool readStudentProfile3(VariantMap& map) { return readProfile(2, map); }
    bool writeStudentProfile1(const VariantMap& data) { return writeProfile(0, data); }
    bool writeStudentProfile2(const VariantMap& data) { return writeProfile(1, data); }
    bool writeStudentProfile3(const VariantMap& data) { return writeProfile(2, data); }
};

} // namespace Pavik
