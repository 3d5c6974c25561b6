// Clients built and used on several threads at once (one client per thread), against one
// pyftpdlib server: the process-wide libcurl set-up runs once, whatever the order.
#include "FtpClient.h"

#include "support/FtpServer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// Four threads each build their own client, list the same directory and download a different file
// from it. They report success through an atomic counter that the main thread reads once after
// joining them.
TEST(FtpClientThreads, ClientsOnSeveralThreads)
{
    char tmpl[] = "/tmp/ftp_mt.XXXXXX";
    const fs::path root = mkdtemp(tmpl);
    fs::create_directories(root / "home" / "dir");
    const std::string content(200000, 'm');
    for (int i = 0; i < 4; ++i) std::ofstream(root / "home" / "dir" / ("f" + std::to_string(i) + ".dat")) << content;
    {
        // This inner scope ends before remove_all, so the server object is destroyed while its
        // home directory and command log still exist.
        test::FtpServer server((root / "home").string(), (root / "commands.log").string());
        std::atomic<int> good { 0 };
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            // The index is captured by value because the loop variable changes while the threads
            // run; the objects captured by reference outlive the joins below.
            threads.emplace_back([&, i] {
                try {
                    FtpClient client;
                    client.setCredentials("user", "secret");
                    client.setTimeout(60);
                    size_t moved = 0;
                    client.attachProgressCallback([&](size_t m, size_t) { moved = m; });
                    std::list<std::string> names;
                    client.list(server.url("/dir"), names, "*.dat");
                    std::ostringstream out;
                    client.download(server.url("/dir"), "f" + std::to_string(i) + ".dat", out);
                    if (names.size() == 4 && out.str() == content && moved == content.size()) ++good;
                } catch (const std::exception& e) {
                    // A std::exception leaving the thread function would call std::terminate, so
                    // it is turned into a test failure here.
                    ADD_FAILURE() << e.what();
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(good.load(), 4);
    }
    fs::remove_all(root);
}
