/*
 * Supplies the fixed description of three files and their fields; the shared profile reader does
 * all reading, writing and creating from it.
 */
#include "cards/PavikFac/CardReader.h"

namespace PavikFac {

using CardFields::Kind;

const Pavik::ProfileReader::Layout& CardReader::cardLayout()
{
    // Static because the base class keeps only a reference to the layout, which must outlive each
    // reader.
    static const Layout layout{
        "PavikFac",
        AID,
        {{{0, 16, "profile1", "PRK1",
           {{Kind::HexBytes, "profile1/uniqueCode", 0, true, 12},
            {Kind::U8, "profile1/studentshipType"},
            {Kind::U8, "profile1/facultyMemberGrade"}},
           "writeProfile1"},
          {1, 16, "profile2", "PRK2",
           {{Kind::U8, "profile2/institutionId"},
            {Kind::U16, "profile2/department"},
            {Kind::U16, "profile2/departmentAddressCity"},
            {Kind::U16, "profile2/departmentAddressPrefecture"}},
           "writeProfile2"},
          {2, 283, "profile3", "PRK3",
           {{Kind::Text, "profile3/academicNumber", 0, true, 40},
            {Kind::Text, "profile3/firstName", 0, true, 80},
            {Kind::Text, "profile3/lastName", 0, true, 80},
            {Kind::Text, "profile3/firstNameLatin", 0, true, 40},
            {Kind::Text, "profile3/lastNameLatin", 0, true, 40}},
           "writeProfile3"}}}};
    return layout;
}

// `cardLayout` is static, so it can be called here before the base class or this object has been
// constructed.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : ProfileReader(cardLayout(), std::move(tag), sams)
{
}

CardReader::~CardReader() = default;

} // namespace PavikFac
