#include "nfc/SensitiveExchange.h"

namespace NFC {

namespace {
thread_local int t_depth = 0;
}

SensitiveExchange::SensitiveExchange() { ++t_depth; }

SensitiveExchange::~SensitiveExchange() { --t_depth; }

bool SensitiveExchange::active() { return t_depth > 0; }

} // namespace NFC
