#pragma once
// A scripted line under the TWN4 framing: records what the framing writes and, after each
// write, offers the next scripted answer bytes (or nothing, for a silent reader). A read
// takes all input waiting; with none it is a time-out, after which the late bytes arrive.

#include "nfc/elatec/PRS.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class FakePrsPort : public PRS::Port {
public:
    struct State {
        std::vector<PRS::Bytes> writes;
        std::deque<std::optional<PRS::Bytes>> answers; // one per write; nullopt: silence
        PRS::Bytes input;
        std::vector<int> timeouts;
        int timeout = -1;
        bool writeFails = false;
        bool readFails = false;
        int flushes = 0;
        // A late answer: comes after a read has timed out, once this many writes were made.
        PRS::Bytes late;
        size_t lateAfterWrites = 1;
    };

    explicit FakePrsPort(std::shared_ptr<State> state) : m_state(std::move(state)) { }

    int writeBytes(const PRS::Bytes& data) override
    {
        if (m_state->writeFails)
            return 0;
        m_state->writes.push_back(data);
        if (!m_state->answers.empty()) {
            if (m_state->answers.front())
                m_state->input.insert(m_state->input.end(), m_state->answers.front()->begin(),
                                      m_state->answers.front()->end());
            m_state->answers.pop_front();
        }
        return static_cast<int>(data.size());
    }
    int readSome(PRS::Bytes& data) override
    {
        if (m_state->readFails)
            return -1;
        if (m_state->input.empty()) {
            if (m_state->writes.size() >= m_state->lateAfterWrites)
                m_state->input.swap(m_state->late);
            return 0;
        }
        const auto n = static_cast<int>(m_state->input.size());
        data.insert(data.end(), m_state->input.begin(), m_state->input.end());
        m_state->input.clear();
        return n;
    }
    bool flush() override
    {
        ++m_state->flushes;
        m_state->input.clear();
        return true;
    }
    bool setReadTimeout(int ms) override
    {
        m_state->timeout = ms;
        m_state->timeouts.push_back(ms);
        return true;
    }
    bool setLowLatency(bool) override { return false; }

    // Builds a framing of the given mode over a fresh state.
    static std::unique_ptr<PRS> make(int mode, std::shared_ptr<State>& state)
    {
        if (!state)
            state = std::make_shared<State>();
        return std::make_unique<PRS>(std::make_unique<FakePrsPort>(state), mode);
    }

private:
    std::shared_ptr<State> m_state;
};
