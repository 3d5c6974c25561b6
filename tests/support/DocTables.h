#pragma once
// The tables of the user documentation (docs/*.md) that tests compare with the programs: each
// follows a line "<!-- checked: NAME -->". Header-only, for the tests of both daemons.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

// The rows of the table after the marker, header and separator left out: each row its cells,
// trimmed, with "\|" read as "|" and backticks around a whole cell removed. Throws when the
// file or the marker is missing.
inline std::vector<std::vector<std::string>> docTable(const std::string& path, const std::string& name)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    const std::string marker = "<!-- checked: " + name + " -->";
    std::string line;
    while (std::getline(in, line) && line != marker) {
    }
    if (!in)
        throw std::runtime_error("no table '" + name + "' in " + path);
    while (std::getline(in, line) && line.empty()) {
    }
    std::vector<std::vector<std::string>> rows;
    int seen = 0;
    do {
        if (line.empty() || line[0] != '|')
            break;
        if (++seen <= 2)
            continue; // the header and the separator
        std::vector<std::string> cells;
        std::string cell;
        for (size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
                cell += '|';
                ++i;
            } else if (line[i] == '|') {
                const size_t b = cell.find_first_not_of(' ');
                const size_t e = cell.find_last_not_of(' ');
                std::string trimmed = b == std::string::npos ? "" : cell.substr(b, e - b + 1);
                if (trimmed.size() >= 2 && trimmed.front() == '`' && trimmed.back() == '`')
                    trimmed = trimmed.substr(1, trimmed.size() - 2);
                cells.push_back(trimmed);
                cell.clear();
            } else {
                cell += line[i];
            }
        }
        rows.push_back(cells);
    } while (std::getline(in, line));
    return rows;
}

} // namespace test
