/*
 * Splits a received body into tagged parts and joins the parts of an outgoing message into one
 * body.
 */
#include "terminals/Monet/SideChannelMsg.h"

#include "Log.h"

namespace MonetReader {

const SideChannelMsg::Bytes* SideChannelMsg::find(TAGs tag) const
{
    for (const auto& part : m_parts)
        if (part.tag == tag)
            return &part.value;
    return nullptr;
}

SideChannelMsg::Bytes SideChannelMsg::popTAG(TAGs tag) const
{
    const Bytes* value = find(tag);
    return value ? *value : Bytes{};
}

// Bit 7 of the command is not restored, so an answer read by deserialize() does not serialize back
// to the same bytes.
SideChannelMsg::Bytes SideChannelMsg::serialize() const
{
    Bytes out;
    for (const auto& part : m_parts)
        out.insert(out.end(), part.value.begin(), part.value.end());
    return out;
}

SideChannelMsg& SideChannelMsg::deserialize(const Bytes& body)
{
    m_parts.clear();
    m_valid = false;
    if (body.empty()) {
        Log::error("[Monet] Invalid TAG list detected");
        return *this;
    }
    // The body 85 00 11 22 becomes command 05, status 00 and data 11 22; 05 11 22 has no status
    // part.
    const uint8_t first = body[0];
    const bool withStatus = (first & 0x80) != 0;
    m_parts.push_back({TAGs::Command, {static_cast<uint8_t>(first & 0x7F)}});
    size_t dataStart = 1;
    if (withStatus) {
        if (body.size() < 2) {
            Log::error("[Monet] Status not found in response");
            return *this;
        }
        m_parts.push_back({TAGs::Status, {body[1]}});
        dataStart = 2;
    }
    if (body.size() > dataStart)
        m_parts.push_back({TAGs::Data, Bytes(body.begin() + static_cast<std::ptrdiff_t>(dataStart), body.end())});
    // Set here alone: a message built with pushTAG() stays invalid.
    m_valid = true;
    return *this;
}

} // namespace MonetReader
