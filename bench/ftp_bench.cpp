// FtpClient throughput over loopback against pyftpdlib, plain and explicit FTPS, and the
// number of FTP commands one download costs (its size request plus the transfer).
#include "FtpClient.h"

#include "support/FtpServer.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

namespace fs = std::filesystem;

namespace {

// Both servers share one home directory and differ only in their options and log files, so plain
// and TLS runs transfer identical files. The certificates and data files are made before the
// servers start, and the object owns the whole temporary tree.
struct Peer {
    fs::path root;
    std::unique_ptr<test::FtpServer> plain;
    std::unique_ptr<test::FtpServer> tls;

    Peer()
    {
        char tmpl[] = "/tmp/ftp_bench.XXXXXX";
        root = mkdtemp(tmpl);
        fs::create_directories(root / "home" / "dir");
        fs::create_directories(root / "local");
        test::makeTestCerts((root / "certs").string());
        // A fixed seed gives the same file contents in each run, which keeps results comparable.
        std::mt19937 gen(1);
        for (int mb : { 1, 10 }) {
            // A megabyte here is 1,000,000 bytes, the factor the byte rates below use as well; 10
            // gives a file of 10,000,000 bytes.
            std::string data(size_t(mb) * 1000000, '\0');
            for (auto& c : data) c = char(gen());
            std::ofstream(root / "home" / "dir" / (std::to_string(mb) + "mb.dat"), std::ios::binary) << data;
            std::ofstream(root / "local" / (std::to_string(mb) + "mb.up"), std::ios::binary) << data;
        }
        plain = std::make_unique<test::FtpServer>((root / "home").string(), (root / "plain.log").string());
        test::FtpServerOptions options;
        options.cert = (root / "certs" / "server.pem").string();
        options.key = (root / "certs" / "server.key").string();
        tls = std::make_unique<test::FtpServer>((root / "home").string(), (root / "tls.log").string(), options);
    }
    ~Peer()
    {
        // The servers go first, because their home directory, logs and certificates lie under the
        // tree removed next.
        plain.reset();
        tls.reset();
        fs::remove_all(root);
    }
};

Peer& peer()
{
    // Built on the first call and shared by all later runs. The benchmarks call it before their
    // timed loops, so making files and starting servers is not measured.
    static Peer p;
    return p;
}

std::unique_ptr<FtpClient> client(bool tls)
{
    auto c = std::make_unique<FtpClient>();
    c->setCredentials("user", "secret");
    if (tls) {
        c->setTLS(true);
        c->setTLSVerifyPeer(true);
        c->setTLSVerifyHost(true);
        c->setTLSCACert((peer().root / "certs" / "ca.pem").string());
    }
    return c;
}

// Arguments: size in MB, TLS (0 or 1).
void BM_Download(benchmark::State& state)
{
    const int mb = int(state.range(0));
    const bool tls = state.range(1) != 0;
    test::FtpServer& server = tls ? *peer().tls : *peer().plain;
    auto c = client(tls);
    const std::string local = (peer().root / "local" / "down.dat").string();
    // This takes the small file even in the 10 MB runs, since only the login matters. It must stay
    // ahead of the snapshot below, or the login commands would be counted as download cost.
    c->download(server.url("/dir"), "1mb.dat", local); // log in once
    const size_t before = server.commands().size();
    for (auto _ : state) c->download(server.url("/dir"), std::to_string(mb) + "mb.dat", local);
    state.SetBytesProcessed(int64_t(state.iterations()) * mb * 1000000);
    state.counters["commands/download"] = double(server.commands().size() - before) / double(state.iterations());
}

void BM_Upload(benchmark::State& state)
{
    const int mb = int(state.range(0));
    const bool tls = state.range(1) != 0;
    test::FtpServer& server = tls ? *peer().tls : *peer().plain;
    auto c = client(tls);
    const std::string local = (peer().root / "local" / (std::to_string(mb) + "mb.up")).string();
    const size_t before = server.commands().size();
    // The remote name stays the same, so repeated uploads replace one file instead of filling the
    // temporary directory.
    for (auto _ : state) c->upload(server.url("/dir"), local, "up.dat");
    state.SetBytesProcessed(int64_t(state.iterations()) * mb * 1000000);
    state.counters["commands/upload"] = double(server.commands().size() - before) / double(state.iterations());
}

} // namespace

// Four runs each: both sizes, with and without TLS. Wall-clock time is used because a transfer
// spends much of its time waiting for the server, which the client's CPU time would leave out.
BENCHMARK(BM_Download)->ArgsProduct({ { 1, 10 }, { 0, 1 } })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Upload)->ArgsProduct({ { 1, 10 }, { 0, 1 } })->Unit(benchmark::kMillisecond)->UseRealTime();
