#pragma once
// The payload of the T2151 family of terminals: a flat list of tag-length-value elements,
// each written as tag (1 byte), length (2 bytes, high byte first) and the value. Integers
// are big-endian in their element's size. The serial (T2151) and TCP (cvend) variants keep
// one layout and differ only in what a pop of an absent tag does; MissingTag says which.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace TLV {

using Bytes = std::vector<uint8_t>;

template <typename MissingTag>
class BasicMessage {
public:
    struct Tlv
    {
        int tag = 0;
        int length = 0;
        Bytes value;
    };
    using Elements = std::list<Tlv>;
    using Ptr = std::shared_ptr<BasicMessage>;

    BasicMessage() = default;
    explicit BasicMessage(const Bytes& bytes) { deserialize(bytes); }

    static Ptr make() { return std::make_shared<BasicMessage>(); }
    static Ptr make(const Bytes& bytes) { return std::make_shared<BasicMessage>(bytes); }

    bool valid() const { return m_valid; }
    void clear() { m_elements.clear(); }

    bool contains(int tag) const { return findTVL(tag) != m_elements.end(); }
    bool contains(const std::vector<int>& tags) const
    {
        for (int t : tags)
            if (!contains(t))
                return false;
        return true;
    }
    std::vector<int> tags() const
    {
        std::vector<int> out;
        out.reserve(m_elements.size());
        for (const auto& e : m_elements)
            out.push_back(e.tag);
        return out;
    }
    const Elements& elements() const { return m_elements; }

    void pushInt(int tag, int size, int value)
    {
        if (size > 4)
            size = 4;
        if (size < 0)
            size = 0;
        Tlv e{tag, size, Bytes(static_cast<size_t>(size))};
        const uint32_t v = static_cast<uint32_t>(value);
        for (int i = 0; i < size; ++i)
            e.value[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (size - 1 - i)));
        m_elements.push_back(std::move(e));
    }
    void pushVec(int tag, const Bytes& value)
    {
        m_elements.push_back(Tlv{tag, static_cast<int>(value.size()), value});
    }
    void pushStr(int tag, const std::string& value)
    {
        m_elements.push_back(Tlv{tag, static_cast<int>(value.size()), Bytes(value.begin(), value.end())});
    }

    // The value read in unsigned arithmetic, so four bytes give their 32-bit pattern; of a
    // longer element only the last four bytes count.
    int popInt(int tag)
    {
        auto it = find(tag);
        if (it == m_elements.end())
            return MissingTag::template missing<int>("int");
        uint32_t v = 0;
        for (uint8_t b : it->value)
            v = (v << 8) | b;
        m_elements.erase(it);
        return static_cast<int>(v);
    }
    Bytes popVec(int tag)
    {
        auto it = find(tag);
        if (it == m_elements.end())
            return MissingTag::template missing<Bytes>("vector");
        Bytes v = std::move(it->value);
        m_elements.erase(it);
        return v;
    }
    std::string popStr(int tag)
    {
        auto it = find(tag);
        if (it == m_elements.end())
            return MissingTag::template missing<std::string>("string");
        std::string v(it->value.begin(), it->value.end());
        m_elements.erase(it);
        return v;
    }

    typename Elements::const_iterator findTVL(int tag) const
    {
        for (auto it = m_elements.begin(); it != m_elements.end(); ++it)
            if (it->tag == tag)
                return it;
        return m_elements.end();
    }

    Bytes serialize() const
    {
        size_t size = 0;
        for (const auto& e : m_elements)
            size += 3 + e.value.size();
        Bytes out;
        out.reserve(size);
        for (const auto& e : m_elements) {
            out.push_back(static_cast<uint8_t>(e.tag & 0xFF));
            out.push_back(static_cast<uint8_t>((e.length >> 8) & 0xFF));
            out.push_back(static_cast<uint8_t>(e.length & 0xFF));
            out.insert(out.end(), e.value.begin(), e.value.end());
        }
        return out;
    }

    // Never throws: a cut or overlong input ends the parse with valid() false and keeps
    // the elements read before the damage.
    BasicMessage& deserialize(const Bytes& bytes)
    {
        m_elements.clear();
        const size_t end = bytes.size();
        size_t p = 0;
        m_valid = false;
        while (p < end) {
            if (end - p < 3)
                return *this;
            const size_t len = (static_cast<size_t>(bytes[p + 1]) << 8) | bytes[p + 2];
            if (end - p - 3 < len)
                return *this;
            const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(p + 3);
            m_elements.push_back(Tlv{bytes[p], static_cast<int>(len), Bytes(first, first + static_cast<std::ptrdiff_t>(len))});
            p += 3 + len;
        }
        m_valid = true;
        return *this;
    }

private:
    typename Elements::iterator find(int tag)
    {
        for (auto it = m_elements.begin(); it != m_elements.end(); ++it)
            if (it->tag == tag)
                return it;
        return m_elements.end();
    }

    Elements m_elements;
    bool m_valid = false;
};

// An absent tag reads as 0, an empty vector or an empty text.
struct DefaultOnMissing
{
    template <typename T>
    static T missing(const char*)
    {
        return T{};
    }
};

// An absent tag is an error: std::runtime_error "missing tag type: <kind>".
struct ThrowOnMissing
{
    template <typename T>
    static T missing(const char* kind)
    {
        throw std::runtime_error(std::string("missing tag type: ") + kind);
    }
};

}  // namespace TLV
