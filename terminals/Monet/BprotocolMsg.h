#pragma once
// The field list that forms the body of a Monet B- or N-protocol datagram. Every field is
// FS, an identifier byte and the value bytes; the sub-fields follow GS-separated inside
// one field '9', which always closes the body. Values never contain FS or GS.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace MonetReader {

/// Field identifiers.
enum FID : char {
    FID_Command = 'T',      ///< command code as two upper-case hex digits; replies repeat it
    FID_Result = 'R',       ///< result text
    FID_Text = 'g',         ///< application version, or a notice text
    FID_TapMode = 'k',      ///< TapModeStart parameter
    FID_CallParams = 'V',   ///< CallParams parameter
    FID_CardToken = '1',    ///< EMV card token
    FID_CardBrand = 'J',
    FID_MaskedPAN = 'P',
    FID_ExpiryDate = 'E',
    FID_SubFields = '9',    ///< container of the sub-fields, always last
};

/// Sub-field identifiers (inside field '9').
enum sFID : char {
    sFID_TermCless = 'c',   ///< TermCless parameter
    sFID_TripData = 'F',    ///< trip data: gzip, then Base64
    sFID_UID = 'u',         ///< card UID
};

/// The header's message type digit: requests carry 1; the terminal marks interim replies 0,
/// and the acknowledgement that closes a parameter download is sent as 0.
enum MessageType : int {
    Interim = 0,
    Request = 1,
};

class BprotocolMsg {
public:
    static constexpr char FS = 0x1C;
    static constexpr char GS = 0x1D;

    struct FIDandValue
    {
        char id;
        std::string value;
        bool operator==(const FIDandValue&) const = default;
    };

    /// An empty, valid B-protocol message of type 0.
    static std::shared_ptr<BprotocolMsg> make();
    /// A message parsed from a body; valid() tells whether the body parsed.
    static std::shared_ptr<BprotocolMsg> make(const std::string& body);

    void pushFID(FID id, const std::string& value) { m_fields.push_back({static_cast<char>(id), value}); }
    void pushsFID(sFID id, const std::string& value) { m_subFields.push_back({static_cast<char>(id), value}); }
    /// The value of the first entry with the identifier, "" when there is none; the entry
    /// stays in the list.
    std::string popFID(FID id) const;
    std::string popsFID(sFID id) const;
    bool hasFID(FID id) const;
    bool hassFID(sFID id) const;

    std::string serialize() const;
    /// Replaces both lists from a body. Entries read before an error stay in the lists.
    bool deserialize(const std::string& body);
    bool valid() const { return m_valid; }

    bool isNprotocol() const { return m_nProtocol; }
    void setNprotocol(bool n) { m_nProtocol = n; }
    int messageType() const { return m_messageType; }
    void setMessageType(int type) { m_messageType = type; }

    const std::vector<FIDandValue>& fields() const { return m_fields; }
    const std::vector<FIDandValue>& subFields() const { return m_subFields; }

private:
    bool m_nProtocol = false;
    int m_messageType = 0;
    std::vector<FIDandValue> m_fields;
    std::vector<FIDandValue> m_subFields;
    bool m_valid = true;
};

using BprotocolMsgPtr = std::shared_ptr<BprotocolMsg>;

} // namespace MonetReader
