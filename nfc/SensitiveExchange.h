#pragma once

namespace NFC {

/// Marks the exchanges of the current thread as carrying secrets (keys, passwords, session
/// keys, plain challenges) while an object of this class lives. Frame traces written under it
/// keep their direction, length, command header and status word but show `Marker` instead of
/// the data bytes. Scopes nest; set one around each secret-bearing exchange:
///
///     { NFC::SensitiveExchange hide; channel->TDX4(request, response); }
class SensitiveExchange {
public:
    SensitiveExchange();
    ~SensitiveExchange();
    SensitiveExchange(const SensitiveExchange&) = delete;
    SensitiveExchange& operator=(const SensitiveExchange&) = delete;

    /// True while the calling thread is inside at least one scope.
    static bool active();

    /// Printed in place of hidden data bytes.
    static constexpr const char* Marker = "<hidden>";
};

} // namespace NFC
