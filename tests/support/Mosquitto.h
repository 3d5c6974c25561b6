#pragma once

// A private mosquitto broker on a free loopback port, for MQTT peer tests, plus the
// command-line clients and a fake broker that answers CONNECT as it is told.
//
//   test::Mosquitto broker;                        // anonymous, started
//   client.setUrl(broker.address());               // "127.0.0.1:<port>"
//   auto sub = broker.subscribe("a/#");            // mosquitto_sub -v, subscribed on return
//   sub->waitFor("a/b hello", 5000);
//   broker.kill(); broker.start();                 // loss and return, same port
//
// Password mode needs `users`; TLS mode serves a certificate for 127.0.0.1 (or, with
// `otherNameCert`, one for another host name) signed by a test CA whose file is caFile().

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/Process.h"

namespace test {

// Test CA and two server certificates, made once per test process with the openssl CLI.
struct TlsFiles {
    std::string caFile;        // the CA certificate (trust store)
    std::string serverCert;    // for IP 127.0.0.1
    std::string serverKey;
    std::string otherCert;     // for the name broker.invalid only
    std::string otherKey;
};
const TlsFiles& testTls();

class Mosquitto {
public:
    enum class Mode { Anonymous, Password, Tls };
    struct Options {
        Mode mode = Mode::Anonymous;
        std::vector<std::pair<std::string, std::string>> users;   // password mode
        bool otherNameCert = false;                               // TLS mode
        bool tcpNoDelay = false;                                  // set_tcp_nodelay
        std::string extraConfig;                                  // appended to the config
        bool start = true;                                        // start in the constructor
    };

    Mosquitto();
    explicit Mosquitto(Options options);
    ~Mosquitto();
    Mosquitto(const Mosquitto&) = delete;
    Mosquitto& operator=(const Mosquitto&) = delete;

    // Starts the broker (again, on the same port) and waits until it accepts connections.
    // Throws when it does not come up.
    void start();
    // SIGKILL: the connections drop without a word (a lost broker).
    void kill();
    // SIGTERM and wait.
    void stop();
    bool running();
    pid_t pid() const { return m_process ? m_process->pid() : -1; }

    int port() const { return m_port; }
    std::string address() const;      // "127.0.0.1:<port>", the form without a scheme
    std::string url() const;          // "tcp://127.0.0.1:<port>" or "ssl://127.0.0.1:<port>"
    const std::string& caFile() const { return testTls().caFile; }
    std::string logText() const;      // the broker's own log so far
    const std::string& dir() const { return m_dir.path(); }

    // mosquitto_sub -v -d on the topic filter (with the first user's credentials in
    // password mode); returns once the broker acknowledged the subscription. Received
    // messages arrive as lines "<topic> <payload>".
    std::unique_ptr<Process> subscribe(const std::string& filter,
                                       const std::vector<std::string>& extraArgs = {});
    // mosquitto_pub of one message; true on success.
    bool publish(const std::string& topic, const std::string& payload, int qos = 0,
                 bool retain = false);

private:
    std::vector<std::string> clientArgs() const;
    void writeConfig();

    Options m_options;
    TempDir m_dir{"vorn-mosquitto"};
    int m_port = 0;
    std::unique_ptr<Process> m_process;
};

// A fake broker (fake_mqtt_broker.py) on a free loopback port:
// - Connack: answers every CONNECT with CONNACK and the given return code;
// - Silent: accepts connections and never answers;
// - Drop: answers CONNACK 0 and closes the connection at once.
// It prints "CONNECT" for every CONNECT it reads.
class FakeBroker {
public:
    enum class Mode { Connack, Silent, Drop };
    explicit FakeBroker(Mode mode, int code = 0);

    int port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Number of CONNECT packets seen so far.
    size_t connects() const;

private:
    std::unique_ptr<Process> m_process;
    int m_port = 0;
};

} // namespace test
