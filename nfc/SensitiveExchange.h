#pragma once

namespace NFC {

/// Marks the exchanges of the current thread as carrying secrets (keys, passwords, session
/// keys, plain challenges) while an object of this class lives. Frame traces written under it
/// keep their direction, length, command header and status word but show `Marker` instead of
/// the data bytes. Scopes nest; set one around each secret-bearing exchange:
///
///     { NFC::SensitiveExchange hide; channel->TDX4(request, response); }
///
/// An exchange that carries a secret only sometimes (a write to a key page) passes the
/// condition: `NFC::SensitiveExchange hide(holdsSecret(page));` opens no scope when false.
class SensitiveExchange {
public:
    explicit SensitiveExchange(bool hide = true);
    ~SensitiveExchange();
    SensitiveExchange(const SensitiveExchange&) = delete;
    SensitiveExchange& operator=(const SensitiveExchange&) = delete;

    /// True while the calling thread is inside at least one scope.
    static bool active();

    /// Printed in place of hidden data bytes.
    static constexpr const char* Marker = "<hidden>";

private:
    const bool m_hides;
};

} // namespace NFC
