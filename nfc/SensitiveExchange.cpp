/*
 * Counts the live hiding scopes per thread, so the end of an inner scope does not unhide an outer
 * one.
 */
#include "nfc/SensitiveExchange.h"

namespace NFC {

namespace {
thread_local int t_depth = 0;
}

SensitiveExchange::SensitiveExchange(bool hide) : m_hides(hide)
{
    if (m_hides) ++t_depth;
}

SensitiveExchange::~SensitiveExchange()
{
    if (m_hides) --t_depth;
}

bool SensitiveExchange::active() { return t_depth > 0; }

} // namespace NFC
