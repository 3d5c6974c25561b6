#pragma once
// A message of the Monet terminal's side channel (TCP): a command byte, in answers and
// notifications with bit 7 set when a status byte follows, then the data. The frame's
// two-byte length is the transport's business; this class holds the body's parts.

#include <cstdint>
#include <memory>
#include <vector>

namespace MonetReader {

/// The parts of a side-channel message.
enum class TAGs : uint8_t {
    Command = 1,   ///< the command code, bit 7 cleared
    Status = 2,    ///< the status byte of an answer
    Data = 3,      ///< the data bytes
};

class SideChannelMsg {
public:
    using Bytes = std::vector<uint8_t>;

    struct TAGandValue
    {
        TAGs tag;
        Bytes value;
    };

    SideChannelMsg() = default;
    explicit SideChannelMsg(const Bytes& body) { deserialize(body); }

    static std::shared_ptr<SideChannelMsg> make() { return std::make_shared<SideChannelMsg>(); }
    static std::shared_ptr<SideChannelMsg> make(const Bytes& body) { return std::make_shared<SideChannelMsg>(body); }

    void pushTAG(TAGs tag, const Bytes& value) { m_parts.push_back({tag, value}); }
    /// A copy of the first part with the tag, empty when there is none; the part stays.
    Bytes popTAG(TAGs tag) const;
    bool hasTAG(TAGs tag) const { return find(tag) != nullptr; }

    /// The parts' values one after the other, in list order.
    Bytes serialize() const;
    /// Replaces the parts by those read from a body. An empty body, or one that announces a
    /// status byte it does not carry, leaves the message invalid (the command part stays).
    SideChannelMsg& deserialize(const Bytes& body);
    bool valid() const { return m_valid; }

    const std::vector<TAGandValue>& parts() const { return m_parts; }

private:
    const Bytes* find(TAGs tag) const;

    std::vector<TAGandValue> m_parts;
    bool m_valid = false;
};

using SideChannelMsgPtr = std::shared_ptr<SideChannelMsg>;

} // namespace MonetReader
