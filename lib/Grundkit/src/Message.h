#pragma once

#include <cstdint>
#include <string>

// A queued message: a name, a process-wide sequential id (the first is 1) and a handler that
// the receiving service runs on its own thread. Copies and clones keep the id.
class BaseMessage {
public:
    explicit BaseMessage(const std::string& name = "");
    virtual ~BaseMessage() = default;

    virtual BaseMessage* clone() const;
    virtual void handler() const { }

    const std::string& name() const { return m_name; }
    uint64_t id() const { return m_id; }

    static uint64_t getUniqueId();

protected:
    BaseMessage(const BaseMessage&) = default;
    BaseMessage& operator=(const BaseMessage&) = default;

private:
    std::string m_name;
    uint64_t m_id;
};

// A payload addressed to a service: the handler calls target->onMessage(copy of payload).
template <typename Payload, typename Target>
class Message : public BaseMessage {
public:
    Message(const std::string& name, const Payload& payload, Target* target)
        : BaseMessage(name)
        , m_payload(payload)
        , m_target(target)
    {
    }

    BaseMessage* clone() const override { return new Message(*this); }
    void handler() const override { m_target->onMessage(Payload(m_payload)); }

    const Payload& payload() const { return m_payload; }
    Target* target() const { return m_target; }

private:
    Payload m_payload;
    Target* m_target;
};
