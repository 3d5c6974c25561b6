/*
 * Turns the cases of the golden file into one Fixtures object, built on the first call of
 * fixtures() and shared from then on. load() sorts the cases by their op into the matching map or
 * list, and setValue() builds the typed maps one key at a time. scenarioSam() changes a parsed
 * copy, so the shared image text stays as loaded.
 */
#include "support/QuedarLUCTesting.h"

#include <nlohmann/json.hpp>

namespace QuedarLUCTesting {

namespace {

// The field present picks the stored type: "uint" wins over "int", and "text" comes last. A case
// with none of the three makes at("text") throw.
void setValue(VariantMap& m, const GoldenCase& c)
{
    const std::string key = c.f.at("key");
    if (c.f.count("uint"))
        m[key] = static_cast<unsigned int>(c.n("uint"));
    else if (c.f.count("int"))
        m[key] = static_cast<int>(c.n("int"));
    else
        m[key] = c.f.at("text");
}

Fixtures load()
{
    Fixtures f;
    std::map<std::string, nlohmann::json> entries;
    for (const GoldenCase& c : readGolden("quedarluc.txt")) {
        if (c.op == "sam_entry") {
            const std::string sam = c.f.at("sam");
            entries[sam].push_back({{"no", c.n("no")}, {"keyA", c.f.at("key")}, {"set", c.n("set")}, {"extSet", c.n("ext")}});
            if (c.n("no") == 0)
                f.hostKey[sam] = c.b("key");
        } else if (c.op == "card_key") {
            f.cardKeys[c.f.at("sam")][c.f.at("tag")] = {c.b("uid"), c.b("l"), c.b("k1"), c.b("k2"), c.b("key")};
        } else if (c.op == "tag") {
            f.pages[c.f.at("tag")] = c.b("pages");
        } else if (c.op == "written") {
            f.written[c.f.at("tag")] = c.b("pages");
        } else if (c.op == "default") {
            f.defaults[c.f.at("tag")] = c.b("pages");
        } else if (c.op == "value") {
            setValue(f.values[c.f.at("tag")], c);
        } else if (c.op == "request") {
            setValue(f.requests[c.f.at("tag")], c);
        } else if (c.op == "subkeys") {
            f.subkeys.push_back(c);
        } else if (c.op == "offline") {
            f.offline.push_back(c);
        }
    }
    // Each sam_entry case adds one entry, so an image is complete only after the loop.
    for (const auto& [sam, list] : entries)
        f.samImage[sam] = nlohmann::json{{"mode", "av2"}, {"entries", list}}.dump();
    return f;
}

} // namespace

const Fixtures& fixtures()
{
    static const Fixtures f = load();
    return f;
}

std::string scenarioSam(const std::string& image)
{
    nlohmann::json j = nlohmann::json::parse(fixtures().samImage.at(image));
    j["kind"] = "mifaresam";
    return j.dump();
}

} // namespace QuedarLUCTesting
