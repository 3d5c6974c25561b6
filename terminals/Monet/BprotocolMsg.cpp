/*
 * Turns field lists into the body bytes of a datagram and back. A message is either filled by
 * pushes and then serialized, or built from a received body, which replaces both lists and settles
 * the valid flag. Lookups scan the lists in order and leave them unchanged, so the first of
 * several equal identifiers wins.
 */
#include "terminals/Monet/BprotocolMsg.h"

#include "Log.h"

namespace MonetReader {

namespace {

std::string firstOf(const std::vector<BprotocolMsg::FIDandValue>& list, char id)
{
    for (const auto& e : list)
        if (e.id == id)
            return e.value;
    return {};
}

// Tells an absent entry from one with an empty value, which firstOf returns alike.
bool has(const std::vector<BprotocolMsg::FIDandValue>& list, char id)
{
    for (const auto& e : list)
        if (e.id == id)
            return true;
    return false;
}

} // namespace

std::shared_ptr<BprotocolMsg> BprotocolMsg::make()
{
    return std::make_shared<BprotocolMsg>();
}

std::shared_ptr<BprotocolMsg> BprotocolMsg::make(const std::string& body)
{
    auto msg = std::make_shared<BprotocolMsg>();
    msg->deserialize(body);
    return msg;
}

std::string BprotocolMsg::popFID(FID id) const
{
    return firstOf(m_fields, static_cast<char>(id));
}

std::string BprotocolMsg::popsFID(sFID id) const
{
    return firstOf(m_subFields, static_cast<char>(id));
}

bool BprotocolMsg::hasFID(FID id) const
{
    return has(m_fields, static_cast<char>(id));
}

bool BprotocolMsg::hassFID(sFID id) const
{
    return has(m_subFields, static_cast<char>(id));
}

std::string BprotocolMsg::serialize() const
{
    std::string body;
    size_t size = 0;
    for (const auto& f : m_fields)
        size += 2 + f.value.size();
    for (const auto& s : m_subFields)
        size += 2 + s.value.size();
    // Each entry was counted with its separator and identifier; the last 2 bytes are for the FS
    // and '9' that open the sub-fields. Field T "80" with sub-field c "3" takes 4 + 3 + 2 = 9
    // bytes.
    body.reserve(size + 2);
    for (const auto& f : m_fields) {
        body += FS;
        body += f.id;
        body += f.value;
    }
    if (!m_subFields.empty()) {
        body += FS;
        body += static_cast<char>(FID_SubFields);
        for (const auto& s : m_subFields) {
            body += GS;
            body += s.id;
            body += s.value;
        }
    }
    return body;
}

bool BprotocolMsg::deserialize(const std::string& body)
{
    m_fields.clear();
    m_subFields.clear();
    m_valid = false;
    const size_t n = body.size();
    size_t p = 0;
    // The byte at each separator position is not checked: the terminal's own framing is
    // taken as it comes, so a body that does not start with FS still parses.
    while (p < n) {
        // A separator, an identifier and one more byte must remain, which keeps the reads below in
        // range. An empty value therefore passes only when another field follows it.
        if (n - p < 3) {
            Log::error("[Monet] Invalid FID list detected");
            return false;
        }
        const char id = body[p + 1];
        if (id != static_cast<char>(FID_SubFields)) {
            size_t end = body.find(FS, p + 2);
            if (end == std::string::npos)
                end = n;
            m_fields.push_back({id, body.substr(p + 2, end - (p + 2))});
            p = end;
            continue;
        }
        // The shortest container is FS, '9', GS, a sub-identifier and one value byte. In the
        // nine-byte body FS T80 FS 9 GS c3 the second pass has p = 4, so exactly five bytes
        // remain, s becomes 6 and the entry read is c with "3".
        if (n - p < 5) {
            Log::error("[Monet] Invalid sFID list detected");
            return false;
        }
        // Everything after '9' is sub-fields, and an FS separates them as well as a GS.
        size_t s = p + 2;
        for (;;) {
            const char sid = body[s + 1];
            size_t end = body.find_first_of(std::string{FS, GS}, s + 2);
            if (end == std::string::npos)
                end = n;
            m_subFields.push_back({sid, body.substr(s + 2, end - (s + 2))});
            if (end >= n)
                break;
            if (n - end < 3) {
                Log::error("[Monet] Invalid sFID list detected");
                return false;
            }
            s = end;
        }
        p = n;
    }
    m_valid = true;
    return true;
}

} // namespace MonetReader
