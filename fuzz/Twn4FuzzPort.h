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
    int readSome(PRS::Bytes& data) override
    {
        // Small pieces, so that answers are put together from several reads.
        const size_t n = std::min<size_t>(7, m_input->size());
        data.insert(data.end(), m_input->begin(), m_input->begin() + n);
        m_input->erase(m_input->begin(), m_input->begin() + n);
        return static_cast<int>(n);
    }
    // Every byte is the reader's: nothing is stale.
    bool flush() override { return true; }
    bool setReadTimeout(int) override { return true; }
    bool setLowLatency(bool) override { return false; }

private:
    std::shared_ptr<PRS::Bytes> m_input;
};
