#pragma once

// A tree of named nodes whose JSON values come from application callbacks: groups, lambda
// nodes (a getter, optionally a setter and a change signal) and value nodes built from JSON.
// Paths are child keys joined by '/'; one leading and one trailing '/' are ignored and the
// empty path names the node itself. The tree takes no lock: one thread at a time.
// Values are bounded like every value of the system: JSON nested deeper than 64 levels
// (KeyPath::MaxDepth) is refused with std::out_of_range where a value comes in (value nodes,
// set, wrap), and a getter's value that deep is that getter's failure.
//
// Only the forward declarations of nlohmann::json are needed here; code that builds getters
// and setters includes <nlohmann/json.hpp> itself.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Log.h"
#include "Signal.h"

class LambdaTree {
public:
    using Json = nlohmann::json;
    using Getter = std::function<std::pair<bool, Json>()>;
    using Setter = std::function<std::pair<bool, Json>(const Json&)>;
    using MonitorCallback = std::function<void()>;
    // Failures by node path (counted from the node that was asked), one entry per node.
    using Errors = std::map<std::string, Json>;
    using Children = std::map<std::string, LambdaTree>;
    using iterator = Children::iterator;
    using const_iterator = Children::const_iterator;

    enum NodeType : uint32_t {
        Group = 0,
        Lambda = 1,
        JsonBranch = 2,
        JsonLeaf = 3,
    };

    enum Ability : uint8_t {
        Get = 1,
        Set = 2,
        Monitor = 4,
    };

    // What the update family writes: nothing (set false) or *value.
    struct NewValue {
        bool set;
        const Json* value;
    };

    // An empty group.
    LambdaTree();
    explicit LambdaTree(Getter getter);
    LambdaTree(Getter getter, Signal<>& signal);
    LambdaTree(Getter getter, Setter setter);
    LambdaTree(Getter getter, Setter setter, Signal<>& signal);
    // A group holding copies of the nodes.
    explicit LambdaTree(const Children& children);
    // The same, with the abort flag fixed here and applied to every direct child.
    LambdaTree(const Children& children, bool abortOnError);
    // A value node: objects and arrays become a branch of value nodes, anything else a leaf.
    LambdaTree(uint8_t abilities, const Json& value);

    // A copy has no parent and binds itself to the source's signal with a slot of its own.
    LambdaTree(const LambdaTree& other);
    // The source is left an empty group; the slot moves with the node.
    LambdaTree(LambdaTree&& other) noexcept;
    // Keeps this node's parent; ORs the new abilities into it.
    LambdaTree& operator=(LambdaTree other);
    ~LambdaTree();

    // Exchanges the two nodes whole (parent links included) and rebinds both to their
    // signals, so that each slot reaches the node that now holds the binding.
    friend void swap(LambdaTree& a, LambdaTree& b);

    // Child access by one key; the empty key names the node itself.
    LambdaTree& at(const std::string& key);
    const LambdaTree& at(const std::string& key) const;
    LambdaTree& operator[](const std::string& key);
    LambdaTree& operator[](std::string&& key);
    iterator find(const std::string& key) { return m_children.find(key); }
    const_iterator find(const std::string& key) const { return m_children.find(key); }
    iterator begin() { return m_children.begin(); }
    iterator end() { return m_children.end(); }
    const_iterator begin() const { return m_children.begin(); }
    const_iterator end() const { return m_children.end(); }
    size_t size() const { return m_children.size(); }
    std::pair<iterator, bool> insert(const std::pair<const std::string, LambdaTree>& child);
    iterator insert(const_iterator hint, const std::pair<const std::string, LambdaTree>& child);
    size_t erase(const std::string& key) { return m_children.erase(key); }
    iterator erase(const_iterator it) { return m_children.erase(it); }
    iterator erase(const_iterator first, const_iterator last) { return m_children.erase(first, last); }

    NodeType type() const { return m_type; }
    uint8_t abilities() const { return m_abilities; }
    LambdaTree* parent() const { return m_parent; }

    void setAbortOnError(bool abortOnError);
    // The node at the path; throws std::runtime_error "LambdaTree::Target failed from %s to %s".
    LambdaTree& target(const std::string& path, const std::string& walked);
    const LambdaTree& target(const std::string& path, const std::string& walked) const;
    bool topicExists(const std::string& path) const;
    // Paths (relative to the node at `path`) of the nodes that share a bit with `bits`,
    // children before their node.
    std::vector<std::string> topicDump(const std::string& path, uint8_t bits) const;
    // The cached value of the node at the path.
    Json get(const std::string& path) const;
    Json getInternal() const;
    // Writes a value through the setters below the path, then refreshes through the getters.
    Errors set(const std::string& path, const Json& value);
    // Refreshes the node at the path through the getters.
    Errors update(const std::string& path);
    // Registers a callback run when a signal at or below that node fires; returns its id.
    int connect(const std::string& path, MonitorCallback callback);
    bool disconnect(const std::string& path, int id);
    // Runs the monitor callbacks of this node and of every ancestor.
    void changed();
    // The value placed under the path's keys: 'a/b' and 5 give {"a":{"b":5}}.
    static Json wrap(const std::string& path, const Json& value);
    // Rebuilds the children from a JSON object or array.
    void acceptJson(const Json& value, uint8_t abilities);

    Errors updateInternal(Json& output, NewValue newValue, const std::string& nodePath,
                          const std::string& relativePath);
    Errors updateInternalLambda(Json& output, NewValue newValue, const std::string& nodePath,
                                const std::string& relativePath);
    Errors updateInternalLambdaGroup(Json& output, NewValue newValue, const std::string& nodePath,
                                     const std::string& relativePath);

    // The tree writes no log lines.
    void log(Log::Level level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

private:
    LambdaTree(NodeType type, uint8_t abilities, Getter getter, Setter setter, Signal<>* signal);
    // A value node whose value is known to be within the depth bound: the branches of a value
    // that was checked as a whole are not walked again.
    struct Unchecked {};
    LambdaTree(Unchecked, uint8_t abilities, const Json& value);
    // acceptJson without the depth check.
    void buildChildren(const Json& value, uint8_t abilities);
    static void swapFields(LambdaTree& a, LambdaTree& b);
    void adoptChildren();
    void bind();
    void unbind();
    void setValue(const Json& value);

    Children m_children;
    Getter m_getter;
    Setter m_setter;
    // Null JSON when empty.
    std::unique_ptr<Json> m_value;
    NodeType m_type = Group;
    uint8_t m_abilities = Get;
    bool m_abortOnError = false;
    bool m_abortOnErrorFixed = false;
    LambdaTree* m_parent = nullptr;
    Signal<>* m_signal = nullptr;
    int m_signalConnection = 0;
    uint64_t m_monitorCounter = 0;
    std::map<uint64_t, MonitorCallback> m_monitors;
};
