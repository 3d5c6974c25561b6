#pragma once
// A line under the TWN4 framing that answers from fuzz bytes: every read takes the next
// bytes, as if the reader had sent them.

#include "nfc/elatec/PRS.h"

#include <algorithm>
#include <memory>
#include <string>

class Twn4FuzzPort : public PRS::Port {
public:
    explicit Twn4FuzzPort(std::shared_ptr<PRS::Bytes> input) : m_input(std::move(input)) { }

    int writeBytes(const PRS::Bytes& data) override { return static_cast<int>(data.size()); }
    PRS::Bytes readBytes(size_t count) override
    {
        const size_t n = std::min(count, m_input->size());
        PRS::Bytes out(m_input->begin(), m_input->begin() + n);
        m_input->erase(m_input->begin(), m_input->begin() + n);
        return out;
    }
    std::string getline() override
    {
        std::string line;
        while (!m_input->empty()) {
            const char c = static_cast<char>(m_input->front());
            m_input->erase(m_input->begin());
            if (c == '\r' || c == '\n')
                break;
            line.push_back(c);
        }
        return line;
    }
    bool setReadTimeout(int) override { return true; }
    bool setLowLatency(bool) override { return false; }

private:
    std::shared_ptr<PRS::Bytes> m_input;
};
