#pragma once
// The TLV payload of the Yarus terminal (serial line). A pop of an absent tag gives 0, an
// empty vector or an empty text and leaves the message as it was.

#include "terminals/TlvMessage.h"

namespace T2151 {

using Message = TLV::BasicMessage<TLV::DefaultOnMissing>;
using MessagePtr = Message::Ptr;

}  // namespace T2151
