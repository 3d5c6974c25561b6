#pragma once
// A scripted line under the TWN4 framing: records what the framing writes and, after each
// write, offers the next scripted answer bytes (or nothing, for a silent reader).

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
    PRS::Bytes readBytes(size_t count) override
    {
        const size_t n = std::min(count, m_state->input.size());
        PRS::Bytes out(m_state->input.begin(), m_state->input.begin() + n);
        m_state->input.erase(m_state->input.begin(), m_state->input.begin() + n);
        return out;
    }
    std::string getline() override
    {
        std::string line;
        auto& in = m_state->input;
        while (!in.empty()) {
            const char c = static_cast<char>(in.front());
            in.erase(in.begin());
            if (c == '\r' || c == '\n') {
                const char partner = c == '\r' ? '\n' : '\r';
                if (!in.empty() && in.front() == partner)
                    in.erase(in.begin());
                return line;
            }
            line.push_back(c);
        }
        return line;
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
