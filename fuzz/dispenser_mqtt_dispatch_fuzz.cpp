// Topic and payload from a client into the dispenser's MQTT dispatch, on a manager with a fake
// dispenser and no broker (publications fail and are logged). Input: one flags byte (bit 0
// the retained flag, bits 1-2 the QoS), then the topic up to the first newline (the base is
// put in front unless it begins with '!'), then the payload.
#include "FuzzTempFile.h"
#include "dispenser/API/MQTT/Service.h"
#include "dispenser/Quillomat.h"
#include "tests/support/FakeDispenser.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

using vorn::Quillomat::Quillomat;
using vorn::Quillomat::API::MQTT::Service;
using vorn::Quillomat::Dispensers::Status;

namespace {

// The tests' fake dispenser with results that run through every value the driver has (and
// one outside them), an eject that throws now and then, and a firmware text that is not UTF-8.
class FakeDriver : public test::FakeDispenser {
public:
    FakeDriver()
    {
        command = [this](char c) {
            if (c == 'E' && ++m_n % 5 == 0)
                throw std::runtime_error("fake driver fault");
            return next();
        };
    }
    ErrorCode getFirmwareVersion(std::string& v) override
    {
        v = "F\xff";
        return next();
    }
    ErrorCode getStatus(Status& s) override
    {
        s.setIsActive(m_n % 2 == 0);
        return next();
    }

private:
    ErrorCode next() { return static_cast<ErrorCode>(++m_n % 18); }
    unsigned m_n = 0;
};

struct Harness {
    std::shared_ptr<Quillomat> manager;
    std::shared_ptr<Service> service;
    Harness()
    {
        const std::string dir = fuzzfile::directory();
        manager = std::make_shared<Quillomat>("/dev/fake", dir + "/dispsrvd.json",
                                              [](const std::string&) { return std::make_unique<FakeDriver>(); });
        service = std::make_shared<Service>(manager);
        manager->activate();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness h;
    if (size == 0)
        return 0;
    const bool retained = data[0] & 1;
    const int qos = (data[0] >> 1) & 3;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nl = rest.find('\n');
    std::string topic = rest.substr(0, nl);
    const std::string payload = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
    if (!topic.empty() && topic[0] == '!')
        topic.erase(0, 1);
    else
        topic = "vorn/tvm/cardticket/dispenser/" + topic;

    try {
        h.service->onMessageReceived(topic, payload, qos, retained);
    } catch (...) {
        std::abort(); // nothing may leave a listener call
    }
    const std::string relative = h.service->removeBase(topic);
    if (h.service->isRpc(relative) && Service::mRpcSubscriptions.count(Service::extractRpcCommand(relative)) == 0)
        std::abort();
    // The manager's poll is not what is fuzzed here: a "statusPeriod" from the input must not
    // leave it running between inputs.
    h.manager->start();
    h.manager->stop();
    return 0;
}
