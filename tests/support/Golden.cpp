/*
 * Turns golden files into cases that keep their fields as text, and decodes a field only when a
 * test asks for it. A missing field or case is recorded as a non-fatal test failure and an empty
 * result is returned, so the calling test runs on after it.
 */
#include "support/Golden.h"

#include "String.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

NFC::Bytes GoldenCase::b(const std::string& key) const
{
    auto it = f.find(key);
    if (it == f.end()) {
        ADD_FAILURE() << "golden field " << key << " missing in " << op;
        return {};
    }
    return String::fromHex(it->second);
}

size_t GoldenCase::n(const std::string& key) const
{
    auto it = f.find(key);
    if (it == f.end()) {
        ADD_FAILURE() << "golden field " << key << " missing in " << op;
        return 0;
    }
    // Reads decimal: "41" gives 41, but "0x20" stops at the x and gives 0. Text that does not
    // start with a number throws.
    return std::stoul(it->second);
}

std::vector<NFC::Bytes> GoldenCase::list(const std::string& key) const
{
    std::vector<NFC::Bytes> out;
    auto it = f.find(key);
    if (it == f.end()) {
        ADD_FAILURE() << "golden field " << key << " missing in " << op;
        return out;
    }
    for (const auto& piece : String::tokenizeV(it->second, ":")) out.push_back(String::fromHex(piece));
    return out;
}

std::vector<GoldenCase> readGolden(const std::string& name)
{
    std::ifstream in(std::string(VORN_SOURCE_DIR) + "/tools/crosscheck/golden/" + name);
    EXPECT_TRUE(in) << name;
    std::vector<GoldenCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        GoldenCase c;
        words >> c.op;
        std::string word;
        while (words >> word) {
            const auto eq = word.find('=');
            // Only the first '=' splits, so "a=b=c" stores "b=c" under a. A word without '=' gets
            // an empty value, and a repeated field keeps its last one.
            c.f[word.substr(0, eq)] = eq == std::string::npos ? std::string() : word.substr(eq + 1);
        }
        cases.push_back(c);
    }
    return cases;
}

GoldenCase findGolden(const std::vector<GoldenCase>& cases, const std::string& op, const std::string& name)
{
    for (const GoldenCase& c : cases)
        if (c.op == op && c.f.count("name") && c.f.at("name") == name) return c;
    ADD_FAILURE() << "no golden line " << op << " " << name;
    return {};
}
