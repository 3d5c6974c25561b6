#pragma once

#include "Message.h"
#include "Queue.h"
#include "Service.h"

#include <atomic>
#include <cstdint>
#include <memory>

// A service with a bounded queue of messages whose handlers run on the service's thread,
// one at a time and in queue order. S is the derived service; it offers one
// onMessage(Payload) per payload type it accepts and exposes run/stop/waitStop as it likes
// (the Service base is not public), e.g. with using-declarations.
//
// A derived service stops and waits for its thread in its own destructor when its handlers
// touch its members: by the time ours runs, the derived part is gone.
template <typename S>
class MsgService : protected Grundkit::Service {
public:
    MsgService(const std::string& name, uint32_t capacity, int32_t waitTime)
        : Grundkit::Service(name)
        , m_queue(capacity)
        , m_waitTime(waitTime)
    {
    }

    ~MsgService() override
    {
        waitStop();
        // Whatever is still queued is dropped unhandled.
        std::unique_ptr<BaseMessage> msg;
        while (m_queue.pop(msg, 0))
            msg.reset();
    }

    // Queues a clone of msg. False when the service is not running (silently) or the queue
    // is full (logged), so a caller waiting for a reply can give up at once.
    bool storeMsg(BaseMessage&& msg)
    {
        if (!isRunning())
            return false;
        std::unique_ptr<BaseMessage> copy(msg.clone());
        if (!m_queue.push(copy)) {
            log(Log::Error, std::string("Failed to store message in queue"));
            return false;
        }
        return true;
    }

    template <typename Payload>
    bool sendMsg(const Payload& payload)
    {
        return storeMsg(Message<Payload, S>("", payload, static_cast<S*>(this)));
    }

    // Read afresh before every wait: negative waits without limit, 0 polls.
    void setWaitTime(int32_t ms) { m_waitTime = ms; }
    int32_t waitTime() const { return m_waitTime.load(); }
    size_t queued() { return m_queue.size(); }

protected:
    void task() override
    {
        try {
            while (isRunning()) {
                std::unique_ptr<BaseMessage> msg;
                if (m_queue.pop(msg, m_waitTime.load())) {
                    msg->handler();
                    msg.reset();
                } else {
                    onIdle();
                }
            }
        } catch (...) {
            // The loop is over for good: no new message is taken, and the queued ones are
            // dropped now, so that a sender waiting on one is released instead of waiting
            // until the service is destroyed (its owner may first join that very sender).
            Grundkit::Service::stop();
            std::unique_ptr<BaseMessage> msg;
            while (m_queue.pop(msg, 0))
                msg.reset();
            throw;
        }
    }

    virtual void onIdle() { }

private:
    Queue<std::unique_ptr<BaseMessage>> m_queue;
    std::atomic<int32_t> m_waitTime;
};
