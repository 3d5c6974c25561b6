// The TLV payload of both terminal families on arbitrary bytes: parsing never throws, an
// input that parses comes back byte for byte, an input that does not keeps exactly the
// elements before the damage, and pops of the tags present (in any order) take them out
// one by one. A pop of an absent tag gives empty values (T2151) or throws (cvend).
#include "terminals/T2151/Message.h"
#include "terminals/cvend/Message.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

template <typename M>
void check(const std::vector<uint8_t>& in)
{
    M m(in);
    const auto out = m.serialize();
    if (m.valid())
        require(out == in);
    else
        require(out.size() < in.size() && std::equal(out.begin(), out.end(), in.begin()));
    auto tags = m.tags();
    size_t left = tags.size();
    for (size_t i = 0; i < tags.size(); ++i) {
        const int tag = tags[(i * 7) % tags.size()];
        if (!m.contains(tag))
            continue;
        switch (i % 3) {
        case 0: m.popInt(tag); break;
        case 1: m.popVec(tag); break;
        default: m.popStr(tag); break;
        }
        require(m.tags().size() == --left);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> in(data, data + size);
    check<T2151::Message>(in);
    check<cvend::Message>(in);

    T2151::Message t(in);
    const auto before = t.serialize();
    for (int tag = 0; tag < 256; ++tag)
        if (!t.contains(tag)) {
            require(t.popInt(tag) == 0 && t.popVec(tag).empty() && t.popStr(tag).empty());
            require(t.serialize() == before);
            break;
        }
    cvend::Message c(in);
    for (int tag = 0; tag < 256; ++tag)
        if (!c.contains(tag)) {
            bool threw = false;
            try {
                c.popInt(tag);
            } catch (const std::runtime_error&) {
                threw = true;
            }
            require(threw && c.serialize() == before);
            break;
        }
    return 0;
}
