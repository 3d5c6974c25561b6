#pragma once

#include <string>

namespace NFC {

/// The reader facade's last error: the failed operation, a code of its creator's choosing,
/// and a message.
class Error {
public:
    Error() = default;
    Error(std::string operation, int code, std::string message)
        : m_operation(std::move(operation)), m_code(code), m_message(std::move(message))
    {
    }

    const std::string& operation() const { return m_operation; }
    int code() const { return m_code; }
    const std::string& what() const { return m_message; }

private:
    std::string m_operation;
    int m_code = 0;
    std::string m_message;
};

} // namespace NFC
