/*
 * Runs a real mosquitto broker, or a fake one written in Python, as a child process for MQTT
 * tests. The first start picks a port, writes the configuration for it and polls until the port
 * answers; address(), url() and the command-line clients use that port, so they make sense only
 * after it. kill() and stop() end the process but keep port and configuration, so a later start()
 * brings the broker back at the same address. The TLS files are made once per test program and
 * shared by its brokers. Setup steps that fail throw std::runtime_error.
 */
#include "support/Mosquitto.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

// Every program that tests MQTT against a broker links this file, so LeakSanitizer's hook is
// here. The Paho C library shuts itself down when its last client goes, while its own threads
// may still be busy with a lost connection; what they allocate meanwhile (a second trace
// buffer of 400 entries of 312 bytes, blocks of its heap bookkeeping) is then lost. Whether
// that happens hangs on thread timing inside the library alone. What our code leaks is
// allocated from our code or the C++ wrapper and is still reported.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpaho-mqtt3as.so\n";
}

namespace test {

namespace {

// Runs a setup command and turns a non-zero exit into an exception with the command's output. The
// message reads argv[1], so the command needs at least one argument.
void must(const std::vector<std::string>& argv)
{
    std::string out;
    if (runCommand(argv, &out) != 0)
        throw std::runtime_error("command failed: " + argv[0] + " " + argv[1] + "\n" + out);
}

// Makes a key and a signing request, then lets the test CA sign it; ca.crt and ca.key must already
// be in the directory.
void makeServerCert(const TempDir& dir, const std::string& name, const std::string& cn,
                    const std::string& san)
{
    const std::string key = dir.file(name + ".key");
    const std::string csr = dir.file(name + ".csr");
    const std::string ext = dir.file(name + ".ext");
    // The alternative name goes in through an extension file at signing, since openssl x509 -req
    // does not copy extensions from the request by default. Clients check the host against this
    // name.
    writeFile(ext, "basicConstraints=CA:FALSE\nsubjectAltName=" + san + "\n");
    must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
          "-keyout", key, "-out", csr, "-subj", "/CN=" + cn});
    must({"openssl", "x509", "-req", "-in", csr, "-CA", dir.file("ca.crt"), "-CAkey",
          dir.file("ca.key"), "-CAcreateserial", "-out", dir.file(name + ".crt"), "-days", "3650",
          "-extfile", ext});
    // Lets a broker that runs under another account read the key.
    chmod(key.c_str(), 0644);
}

} // namespace

const TlsFiles& testTls()
{
    // Static and constructed before the files, so the directory stays until the program ends and
    // is destroyed after the paths into it.
    static TempDir dir("vorn-tls");
    // Runs once, on the first call. If a command throws, the static stays uninitialised and the
    // next call tries again.
    static const TlsFiles files = [] {
        must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", dir.file("ca.key"), "-out", dir.file("ca.crt"), "-days", "3650",
              "-subj", "/CN=Vorn Test CA"});
        makeServerCert(dir, "server", "127.0.0.1", "IP:127.0.0.1");
        makeServerCert(dir, "other", "broker.invalid", "DNS:broker.invalid");
        TlsFiles f;
        f.caFile = dir.file("ca.crt");
        f.serverCert = dir.file("server.crt");
        f.serverKey = dir.file("server.key");
        f.otherCert = dir.file("other.crt");
        f.otherKey = dir.file("other.key");
        return f;
    }();
    return files;
}

Mosquitto::Mosquitto() : Mosquitto(Options{}) {}

Mosquitto::Mosquitto(Options options) : m_options(std::move(options))
{
    // A broker that does not come up makes the constructor throw.
    if (m_options.start)
        start();
}

Mosquitto::~Mosquitto()
{
    // Lets go of the process before the members are destroyed, the directory with its
    // configuration and logs among them.
    m_process.reset();
}

// Called for each port tried on a first start; a restart reuses the file as it is.
void Mosquitto::writeConfig()
{
    std::ostringstream c;
    c << "listener " << m_port << " 127.0.0.1\n";
    // Nothing is saved to disk, so retained messages and sessions are gone after a restart.
    c << "persistence false\n";
    c << "log_dest file " << m_dir.file("mosquitto.log") << "\n";
    c << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    c << "connection_messages true\n";
    // Started as root, mosquitto switches to an unprivileged user by default, who may have no
    // access to the temporary directory.
    if (geteuid() == 0)
        c << "user root\n";
    if (m_options.tcpNoDelay)
        c << "set_tcp_nodelay true\n";
    switch (m_options.mode) {
    case Mode::Anonymous:
        c << "allow_anonymous true\n";
        break;
    case Mode::Password: {
        const std::string pw = m_dir.file("passwd");
        // Option -c creates the file anew, so it goes with the first user alone; repeated, it
        // would drop the users added before. The list needs at least one user, or the password
        // file never comes into being.
        bool first = true;
        for (const auto& [user, pass] : m_options.users) {
            std::vector<std::string> argv{"mosquitto_passwd"};
            if (first)
                argv.push_back("-c");
            argv.insert(argv.end(), {"-b", pw, user, pass});
            must(argv);
            first = false;
        }
        chmod(pw.c_str(), 0644);
        c << "allow_anonymous false\n";
        c << "password_file " << pw << "\n";
        break;
    }
    case Mode::Tls: {
        const TlsFiles& t = testTls();
        // The broker proves its identity with the certificate; clients need neither a certificate
        // nor a password.
        c << "allow_anonymous true\n";
        c << "cafile " << t.caFile << "\n";
        // Certificate and key must be chosen by the same condition, because the broker rejects a
        // pair that does not match.
        c << "certfile " << (m_options.otherNameCert ? t.otherCert : t.serverCert) << "\n";
        c << "keyfile " << (m_options.otherNameCert ? t.otherKey : t.serverKey) << "\n";
        break;
    }
    }
    // Comes after the listener line, so listener options given here apply to that listener.
    c << m_options.extraConfig << "\n";
    writeFile(m_dir.file("mosquitto.conf"), c.str());
}

void Mosquitto::start()
{
    m_process.reset();
    // Read once before the loop, because the first attempt already sets m_port.
    const bool firstStart = m_port == 0;
    Process::Options o;
    o.logFile = m_dir.file("stderr.log");
    // A first start that finds its port taken moves to another one; a restart keeps the port
    // and retries while the old connections still hold it.
    for (int attempt = 0; attempt < (firstStart ? 5 : 40); ++attempt) {
        // A first start gets up to 5 attempts, each with a new port and a rewritten configuration.
        // A restart gets up to 40 on the old port with 250 ms between them, so about 10 s of
        // pauses.
        if (firstStart) {
            m_port = freeLoopbackPort();
            writeConfig();
        }
        m_process = std::make_unique<Process>(
            std::vector<std::string>{"mosquitto", "-c", m_dir.file("mosquitto.conf")}, o);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Ends early when the process exits, as it does when it cannot bind its port, so the next
        // attempt need not wait out the 30 s.
        while (m_process->running() && std::chrono::steady_clock::now() < end) {
            if (waitForPort(m_port, 100))
                return;
        }
        m_process.reset();
        if (!firstStart)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    throw std::runtime_error("mosquitto did not start:\n" + logText());
}

// SIGKILL gives the broker no chance to shut down, so clients see their connection break as in a
// crash.
void Mosquitto::kill()
{
    if (m_process)
        m_process->kill(SIGKILL);
    m_process.reset();
}

// SIGTERM lets the broker shut down in an orderly way, in contrast to kill().
void Mosquitto::stop()
{
    if (m_process)
        m_process->kill(SIGTERM);
    m_process.reset();
}

bool Mosquitto::running()
{
    return m_process && m_process->running();
}

std::string Mosquitto::address() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

std::string Mosquitto::url() const
{
    return (m_options.mode == Mode::Tls ? "ssl://" : "tcp://") + address();
}

std::string Mosquitto::logText() const
{
    std::string all;
    // A file that does not exist adds nothing, so this also works when the broker failed before
    // opening its own log.
    for (const char* f : {"stderr.log", "mosquitto.log"}) {
        std::ifstream in(m_dir.file(f));
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

std::vector<std::string> Mosquitto::clientArgs() const
{
    std::vector<std::string> a{"-h", "127.0.0.1", "-p", std::to_string(m_port)};
    // The command-line clients log in as the first configured user.
    if (m_options.mode == Mode::Password && !m_options.users.empty())
        a.insert(a.end(), {"-u", m_options.users[0].first, "-P", m_options.users[0].second});
    if (m_options.mode == Mode::Tls) {
        a.insert(a.end(), {"--cafile", caFile()});
        // Turns off the host name check alone, which the certificate for broker.invalid would
        // fail; the CA is still verified.
        if (m_options.otherNameCert)
            a.push_back("--insecure");
    }
    return a;
}

std::unique_ptr<Process> Mosquitto::subscribe(const std::string& filter,
                                             const std::vector<std::string>& extraArgs)
{
    // Line-buffered: mosquitto_sub flushes after messages but not after its debug lines.
    std::vector<std::string> argv{"stdbuf", "-oL", "mosquitto_sub", "-v", "-d", "-t", filter};
    auto c = clientArgs();
    argv.insert(argv.end(), c.begin(), c.end());
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    Process::Options o;
    o.captureStdout = true;
    auto p = std::make_unique<Process>(argv, o);
    // Waits for the acknowledged subscription, so what is published after the return reaches this
    // client. The line appears because of -d, and such debug lines stand among the messages in
    // lines().
    if (p->waitLine([](const std::string& l) { return l.rfind("Subscribed (mid", 0) == 0; },
                    30000) < 0)
    {
        std::string out;
        for (const auto& l : p->lines())
            out += l + "\n";
        throw std::runtime_error("mosquitto_sub did not subscribe to " + filter + ":\n" + out);
    }
    return p;
}

bool Mosquitto::publish(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    std::vector<std::string> argv{"mosquitto_pub", "-t", topic, "-m", payload, "-q",
                                  std::to_string(qos)};
    if (retain)
        argv.push_back("-r");
    auto c = clientArgs();
    argv.insert(argv.end(), c.begin(), c.end());
    // True when mosquitto_pub exits with 0. With QoS 1 or 2 it has then completed the exchange
    // with the broker; with QoS 0 the message was merely sent.
    return runCommand(argv) == 0;
}

FakeBroker::FakeBroker(Mode mode, int code)
{
    // VORN_SOURCE_DIR must be a string literal from the build, as it is joined to the path at
    // compile time.
    std::vector<std::string> argv{"/usr/bin/python3", VORN_SOURCE_DIR "/tests/support/fake_mqtt_broker.py"};
    switch (mode) {
    case Mode::Connack:
        // The code is used in this mode alone.
        argv.insert(argv.end(), {"connack", std::to_string(code)});
        break;
    case Mode::Silent:
        argv.push_back("silent");
        break;
    case Mode::Drop:
        argv.push_back("drop");
        break;
    }
    Process::Options o;
    o.captureStdout = true;
    m_process = std::make_unique<Process>(argv, o);
    // The first line printed by the script, whatever it says, is taken as the port number; it also
    // shows that the script is up. std::stoi throws if it is not a number.
    int i = m_process->waitLine([](const std::string&) { return true; }, 30000);
    if (i < 0)
        throw std::runtime_error("fake broker did not start");
    m_port = std::stoi(m_process->lines()[static_cast<size_t>(i)]);
}

size_t FakeBroker::connects() const
{
    size_t n = 0;
    // Counts the lines that are exactly "CONNECT", so the port line is left out.
    for (const auto& l : m_process->lines())
        n += l == "CONNECT";
    return n;
}

} // namespace test
