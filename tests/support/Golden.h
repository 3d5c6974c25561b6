#pragma once

#include "nfc/NFCDriver.h"

#include <map>
#include <string>
#include <vector>

// One line of a golden file of tools/crosscheck: "<op> <field>=<value> ...".
struct GoldenCase
{
    std::string op;
    std::map<std::string, std::string> f;
    // Hexadecimal field as bytes; a missing field fails the test and gives nothing.
    NFC::Bytes b(const std::string& key) const;
    size_t n(const std::string& key) const;
    // A ':'-separated list of hexadecimal byte strings.
    std::vector<NFC::Bytes> list(const std::string& key) const;
};

// The cases of tools/crosscheck/golden/<name>, comments left out; a missing file fails the test.
std::vector<GoldenCase> readGolden(const std::string& name);
// The first of the cases with this op and "name" field; none fails the test and gives an empty case.
GoldenCase findGolden(const std::vector<GoldenCase>& cases, const std::string& op, const std::string& name);
