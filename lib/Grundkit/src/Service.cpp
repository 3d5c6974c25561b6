#include "Service.h"

#include "String.h"
#include "Thread.h"

#include <cstdarg>

namespace Grundkit {

Service::Service(const std::string& name)
    : m_name(name)
{
    log(Log::Info, std::string("Initializing service..."));
}

Service::~Service()
{
    int s = m_state.load();
    joinThread();
    if (s == Running || s == Stopping) {
        m_state = Stopped;
        log(Log::Info, std::string("Service stopped"));
    }
    // Destroyed from its own thread: the body still runs on this very stack and writes the
    // Thread object on its way out, so that object must outlive us.
    if (m_thread) {
        m_thread->detach();
        (void)m_thread.release();
    }
    log(Log::Info, std::string("Service terminated. Bye!"));
}

void Service::run(bool inCaller)
{
    int s = m_state.load();
    do {
        if (s == Running || s == Stopping)
            return;
    } while (!m_state.compare_exchange_weak(s, Running));

    if (inCaller) {
        log(Log::Info, std::string("Running service..."));
        try {
            onStart();
            task();
        } catch (...) {
            // The caller gets the exception; the service must not look alive afterwards.
            onStop();
            m_state = Stopped;
            throw;
        }
        onStop();
        m_state = Stopped;
        return;
    }

    log(Log::Info, std::string("Running service in new thread..."));
    // A thread left from an earlier run (waited for on itself) has ended its body by now.
    joinThread();
    if (!m_thread)
        m_thread = std::make_unique<Thread>(&Service::threadTask, this);
    if (!m_thread->run(this)) {
        // Nothing will handle anything: say so and refuse work instead of looking alive.
        m_thread.reset();
        log(Log::Error, std::string("Failed to create service thread"));
        m_state = Stopped;
    }
}

void Service::threadTask(void* service)
{
    auto* self = static_cast<Service*>(service);
    self->log(Log::Info, std::string("Thread started"));
    self->onStart();
    self->task();
    self->onStop();
}

void Service::stop()
{
    if (m_state.load() != Running)
        return;
    log(Log::Info, std::string("Stopping service..."));
    if (!m_thread) {
        int running = Running;
        if (m_state.compare_exchange_strong(running, Stopped))
            log(Log::Info, std::string("Service stopped"));
        return;
    }
    m_thread->terminate();
    int running = Running;
    m_state.compare_exchange_strong(running, Stopping);
}

void Service::waitStop()
{
    // A thread kept after the service waited for itself is collected here too, silently,
    // so that its owner can still wait for it to end.
    joinThread();
    int s = m_state.load();
    if (s != Running && s != Stopping)
        return;
    m_state = Stopped;
    log(Log::Info, std::string("Service stopped"));
}

void Service::joinThread()
{
    // join() refuses on the thread itself; the Thread is then kept until someone else can
    // join it (a later run, waitStop or the destructor).
    if (m_thread && m_thread->join())
        m_thread.reset();
}

void Service::log(Log::Level level, const std::string& text) const
{
    // A line the level drops costs no prefix string.
    if (!Log::enabled(level))
        return;
    Log::print(level, "[" + m_name + "] " + text);
}

void Service::log(Log::Level level, const char* format, ...) const
{
    if (!Log::enabled(level))
        return;
    // The name joins the format, so every '%' in it is doubled: it is never read as one.
    std::string joined = "[";
    joined += String::formatLiteral(m_name);
    joined += "] ";
    joined += format;
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    Log::vprint(level, joined.c_str(), args);
#pragma GCC diagnostic pop
    va_end(args);
}

} // namespace Grundkit
