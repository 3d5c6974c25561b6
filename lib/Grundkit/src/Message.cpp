/*
 * Numbers each newly built message from one atomic counter, so concurrent threads draw different
 * ids.
 */
#include "Message.h"

#include <atomic>

namespace {
std::atomic<uint64_t> lastId { 0 };
}

BaseMessage::BaseMessage(const std::string& name)
    : m_name(name)
    , m_id(getUniqueId())
{
}

BaseMessage* BaseMessage::clone() const
{
    return new BaseMessage(*this);
}

uint64_t BaseMessage::getUniqueId()
{
    return ++lastId;
}
