#pragma once
// The TLV payload of the cVend terminal (TCP). A pop of an absent tag throws
// std::runtime_error "missing tag type: int" ("vector", "string") and leaves the message
// as it was.

#include "terminals/TlvMessage.h"

namespace cvend {

using Message = TLV::BasicMessage<TLV::ThrowOnMissing>;
using MessagePtr = Message::Ptr;

}  // namespace cvend
