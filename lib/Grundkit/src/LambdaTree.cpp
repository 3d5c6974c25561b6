/*
 * Keeps a tree of nodes whose values come from callbacks, and runs those callbacks along a path.
 * set() and update() enter updateInternal(): groups pass the call to the children selected by path
 * or value, and a lambda node calls its setter, then its getter, and rebuilds its children from
 * the result. The JSON gathered on the way back is cached in the nodes, where get() finds it. In
 * the other direction a signal calls changed(), which runs monitors from that node up to the root.
 * Signal slots hold node addresses, so copying, moving and swapping must renew slots and parent
 * links.
 */
#include "LambdaTree.h"

#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "KeyPath.h"
#include "String.h"
#include "Utils.h"

namespace {

// At most one leading and one trailing '/'.
std::string trimSlashes(const std::string& path)
{
    std::string p = path;
    if (!p.empty() && p.front() == '/')
        p.erase(0, 1);
    if (!p.empty() && p.back() == '/')
        p.pop_back();
    return p;
}

// The value, once KeyPath::checkDepth has passed it.
const nlohmann::json& checkedDepth(const nlohmann::json& value)
{
    KeyPath::checkDepth(value);
    return value;
}

std::string firstKey(const std::string& trimmedPath)
{
    auto tokens = String::tokenizeV(trimmedPath, "/");
    return tokens.empty() ? std::string() : tokens.front();
}

void dump(const LambdaTree& node, const std::string& path, uint8_t bits,
          std::vector<std::string>& out)
{
    for (const auto& [key, child] : node)
        dump(child, Utils::combinePath(path, key), bits, out);
    // Tested after the children, so the starting node comes last in the list, with an empty path.
    if (node.abilities() & bits)
        out.push_back(path);
}

std::pair<bool, nlohmann::json> failure(const std::exception& e)
{
    return {false, nlohmann::json{{"exception", e.what()}}};
}

} // namespace

// --- construction, copy, move, destruction -------------------------------------------------

LambdaTree::LambdaTree() = default;

LambdaTree::LambdaTree(NodeType type, uint8_t abilities, Getter getter, Setter setter,
                       Signal<>* signal)
    : m_getter(std::move(getter)), m_setter(std::move(setter)), m_type(type),
      m_abilities(abilities), m_signal(signal)
{
    bind();
}

LambdaTree::LambdaTree(Getter getter) : LambdaTree(Lambda, Get, std::move(getter), nullptr, nullptr) {}

LambdaTree::LambdaTree(Getter getter, Signal<>& signal)
    : LambdaTree(Lambda, Get | Monitor, std::move(getter), nullptr, &signal)
{
}

LambdaTree::LambdaTree(Getter getter, Setter setter)
    : LambdaTree(Lambda, Get | Set, std::move(getter), std::move(setter), nullptr)
{
}

LambdaTree::LambdaTree(Getter getter, Setter setter, Signal<>& signal)
    : LambdaTree(Lambda, Get | Set | Monitor, std::move(getter), std::move(setter), &signal)
{
}

LambdaTree::LambdaTree(const Children& children) : m_children(children)
{
    // The copies in the map were made without a parent. The abilities start at Get, the member's
    // default, and gain the bits of each child.
    adoptChildren();
    for (const auto& entry : m_children)
        m_abilities |= entry.second.m_abilities;
}

LambdaTree::LambdaTree(const Children& children, bool abortOnError) : LambdaTree(children)
{
    // The fixed mark keeps a later setAbortOnError() on an enclosing group from changing this
    // node. The children receive the value but not the mark.
    m_abortOnError = abortOnError;
    m_abortOnErrorFixed = true;
    for (auto& entry : m_children)
        entry.second.setAbortOnError(abortOnError);
}

LambdaTree::LambdaTree(uint8_t abilities, const Json& value)
    // Copying the value and building its branch recurse once per level.
    : LambdaTree(Unchecked{}, abilities, checkedDepth(value))
{
}

LambdaTree::LambdaTree(Unchecked, uint8_t abilities, const Json& value)
    : m_type(value.is_object() || value.is_array() ? JsonBranch : JsonLeaf), m_abilities(abilities)
{
    setValue(value);
    if (m_type == JsonBranch)
        buildChildren(value, abilities);
}

// The connection id is left out on purpose: it stays 0, so bind() takes a new slot, and the two
// destructors do not both remove the same one. Monitors are copied with their ids and the counter,
// so new ids on the copy do not collide with them.
LambdaTree::LambdaTree(const LambdaTree& other)
    : m_children(other.m_children), m_getter(other.m_getter), m_setter(other.m_setter),
      m_value(other.m_value ? std::make_unique<Json>(*other.m_value) : nullptr),
      m_type(other.m_type), m_abilities(other.m_abilities), m_abortOnError(other.m_abortOnError),
      m_abortOnErrorFixed(other.m_abortOnErrorFixed), m_parent(nullptr), m_signal(other.m_signal),
      m_monitorCounter(other.m_monitorCounter), m_monitors(other.m_monitors)
{
    adoptChildren();
    bind();
}

LambdaTree::LambdaTree(LambdaTree&& other) noexcept
{
    // The slot holds the address of other, so it has to go before the fields move. Swapping the
    // maps leaves the children at their addresses: their own slots stay valid and only their
    // parent links need redoing. This node also takes over other's parent link, which is set anew
    // when it is put into a map.
    other.unbind();
    swapFields(*this, other);
    bind();
}

LambdaTree& LambdaTree::operator=(LambdaTree other)
{
    // swapFields() exchanges the parent links too, but an assigned node stays where it is in its
    // parent's map, so its link is put back.
    LambdaTree* const ownParent = m_parent;
    swapFields(*this, other);
    m_parent = ownParent;
    // The slot taken over from the argument reaches the argument; the argument now holds
    // this node's old slot, which its destructor removes.
    if (m_signal && m_signalConnection) {
        m_signal->disconnect(m_signalConnection);
        m_signalConnection = 0;
        bind();
    }
    // Reaches the direct parent only, and bits are added, not cleared.
    if (m_parent)
        m_parent->m_abilities |= m_abilities;
    return *this;
}

LambdaTree::~LambdaTree()
{
    // The signal holds this node's address and the node a plain pointer to the signal, so the
    // signal must outlive every node bound to it.
    unbind();
}

void swap(LambdaTree& a, LambdaTree& b)
{
    if (&a == &b)
        return;
    LambdaTree::swapFields(a, b);
    // Each node took over a slot that reaches the other one: replace both.
    for (LambdaTree* n : {&a, &b}) {
        if (n->m_signal && n->m_signalConnection) {
            n->m_signal->disconnect(n->m_signalConnection);
            n->m_signalConnection = 0;
            n->bind();
        }
    }
}

// Slot ids are exchanged as they are, which leaves each slot calling the other node. Callers
// therefore disconnect beforehand or rebind afterwards.
void LambdaTree::swapFields(LambdaTree& a, LambdaTree& b)
{
    using std::swap;
    swap(a.m_children, b.m_children);
    swap(a.m_getter, b.m_getter);
    swap(a.m_setter, b.m_setter);
    swap(a.m_value, b.m_value);
    swap(a.m_type, b.m_type);
    swap(a.m_abilities, b.m_abilities);
    swap(a.m_abortOnError, b.m_abortOnError);
    swap(a.m_abortOnErrorFixed, b.m_abortOnErrorFixed);
    swap(a.m_parent, b.m_parent);
    swap(a.m_signal, b.m_signal);
    swap(a.m_signalConnection, b.m_signalConnection);
    swap(a.m_monitorCounter, b.m_monitorCounter);
    swap(a.m_monitors, b.m_monitors);
    a.adoptChildren();
    b.adoptChildren();
}

void LambdaTree::adoptChildren()
{
    for (auto& entry : m_children)
        entry.second.m_parent = this;
}

void LambdaTree::bind()
{
    // An id of 0 means that no slot is held, so a second call does not connect twice.
    if (m_signal && !m_signalConnection)
        m_signalConnection = m_signal->connect_member(this, &LambdaTree::changed);
}

void LambdaTree::unbind()
{
    if (m_signal && m_signalConnection)
        m_signal->disconnect(m_signalConnection);
    m_signalConnection = 0;
}

void LambdaTree::setValue(const Json& value)
{
    if (value.is_null())
        m_value.reset();
    else
        m_value = std::make_unique<Json>(value);
}

void LambdaTree::log(Log::Level, const char*, ...) const {}

// --- children ----------------------------------------------------------------------------

LambdaTree& LambdaTree::at(const std::string& key)
{
    return key.empty() ? *this : m_children.at(key);
}

const LambdaTree& LambdaTree::at(const std::string& key) const
{
    return key.empty() ? *this : m_children.at(key);
}

LambdaTree& LambdaTree::operator[](const std::string& key)
{
    if (key.empty())
        return *this;
    // A missing key creates an empty group. The parent link is set before the reference is
    // returned because tree["x"] = node runs operator=, which adds the new abilities to m_parent.
    LambdaTree& child = m_children[key];
    child.m_parent = this;
    return child;
}

LambdaTree& LambdaTree::operator[](std::string&& key)
{
    if (key.empty())
        return *this;
    LambdaTree& child = m_children[std::move(key)];
    child.m_parent = this;
    return child;
}

std::pair<LambdaTree::iterator, bool> LambdaTree::insert(const std::pair<const std::string, LambdaTree>& child)
{
    m_abilities |= child.second.m_abilities;
    auto result = m_children.insert(child);
    // The map's copy starts without a parent. If the key was there already, this is the existing
    // child, which the insert left unchanged.
    result.first->second.m_parent = this;
    return result;
}

LambdaTree::iterator LambdaTree::insert(const_iterator hint, const std::pair<const std::string, LambdaTree>& child)
{
    m_abilities |= child.second.m_abilities;
    auto it = m_children.insert(hint, child);
    it->second.m_parent = this;
    return it;
}

// --- tree operations -----------------------------------------------------------------------

void LambdaTree::setAbortOnError(bool abortOnError)
{
    // A fixed child is skipped together with everything below it, since the recursion does not
    // enter it.
    m_abortOnError = abortOnError;
    for (auto& entry : m_children)
        if (!entry.second.m_abortOnErrorFixed)
            entry.second.setAbortOnError(abortOnError);
}

const LambdaTree& LambdaTree::target(const std::string& path, const std::string& walked) const
{
    const std::string p = trimSlashes(path);
    const std::string key = firstKey(p);
    if (key.empty())
        return *this;
    auto it = m_children.find(key);
    if (it == m_children.end())
        throw std::runtime_error(String::format("LambdaTree::Target failed from %s to %s",
                                                walked.c_str(), path.c_str()));
    // For "a/b/c" child "a" is asked for "b/c". If it has no "b", the exception names "b/c", the
    // part still to go, and the nodes passed so far.
    return it->second.target(trimSlashes(p.substr(key.size())), Utils::combinePath(walked, key));
}

LambdaTree& LambdaTree::target(const std::string& path, const std::string& walked)
{
    return const_cast<LambdaTree&>(static_cast<const LambdaTree*>(this)->target(path, walked));
}

bool LambdaTree::topicExists(const std::string& path) const
{
    const LambdaTree* node = this;
    std::string p = trimSlashes(path);
    for (std::string key = firstKey(p); !key.empty(); key = firstKey(p)) {
        auto it = node->m_children.find(key);
        if (it == node->m_children.end())
            return false;
        node = &it->second;
        p = trimSlashes(p.substr(key.size()));
    }
    return true;
}

std::vector<std::string> LambdaTree::topicDump(const std::string& path, uint8_t bits) const
{
    std::vector<std::string> out;
    dump(target(path, ""), "", bits, out);
    return out;
}

LambdaTree::Json LambdaTree::get(const std::string& path) const
{
    // Runs no getter: a group or lambda node answers with what the last set() or update() that
    // reached it left behind, and with null before that.
    return target(path, "").getInternal();
}

LambdaTree::Json LambdaTree::getInternal() const
{
    return m_value ? *m_value : Json();
}

LambdaTree::Errors LambdaTree::set(const std::string& path, const Json& value)
{
    // Refused before any setter runs: copying the value recurses once per level. (Below a
    // lambda node the path reaches that one node alone, whose wrap counts the levels it adds.)
    KeyPath::checkDepth(value);
    Json output;
    return updateInternal(output, NewValue{true, &value}, "", trimSlashes(path));
}

LambdaTree::Errors LambdaTree::update(const std::string& path)
{
    Json output;
    // The group code looks into *value even when set is false, so there has to be something to
    // point to. An empty object names no child.
    const Json nothing = Json::object();
    return updateInternal(output, NewValue{false, &nothing}, "", trimSlashes(path));
}

namespace {
// changed() runs on the emitting thread, inside the signal's lock, while the owner of the
// tree may be adding or removing monitors under its own lock: the monitor tables are read
// and written under this one. The callbacks run outside it, so they may take their owner's
// lock and connect or disconnect monitors themselves.
std::mutex& monitorsMutex()
{
    static std::mutex m;
    return m;
}
} // namespace

int LambdaTree::connect(const std::string& path, MonitorCallback callback)
{
    LambdaTree& node = target(path, "");
    std::lock_guard<std::mutex> g(monitorsMutex());
    // Ids count up from 1 on each node and are not reused there. Two nodes can both hand out 1, so
    // disconnect() needs the path that connect() was given.
    const uint64_t id = ++node.m_monitorCounter;
    node.m_monitors[id] = std::move(callback);
    return static_cast<int>(id);
}

bool LambdaTree::disconnect(const std::string& path, int id)
{
    LambdaTree& node = target(path, "");
    std::lock_guard<std::mutex> g(monitorsMutex());
    // An unknown id gives false, while an unknown path throws from target(). A changed() that has
    // already copied the callback can still run it after this returns.
    return node.m_monitors.erase(static_cast<uint64_t>(id)) > 0;
}

void LambdaTree::changed()
{
    std::vector<MonitorCallback> callbacks;
    {
        std::lock_guard<std::mutex> g(monitorsMutex());
        // The callbacks are copied nearest node first, so that the lock can be released before any
        // of them runs. No value is refreshed here; that takes a set() or update().
        for (LambdaTree* node = this; node; node = node->m_parent)
            for (const auto& entry : node->m_monitors)
                callbacks.push_back(entry.second);
    }
    for (const auto& callback : callbacks)
        callback();
}

LambdaTree::Json LambdaTree::wrap(const std::string& path, const Json& value)
{
    // Each key puts one object around the value: "a/b" and [5] make three levels. An empty path
    // returns the value as it is.
    const std::vector<std::string> keys = String::tokenizeV(path, "/");
    // Before the copy below, which recurses once per level.
    KeyPath::checkDepth(value, keys.size());
    Json result;
    Json* current = &result;
    for (const auto& key : keys) {
        // Null becomes an object, an existing member stays, anything else is the library's
        // type error 308.
        current->push_back(Json::object_t::value_type(key, nullptr));
        current = &(*current)[key];
    }
    *current = value;
    return result;
}

void LambdaTree::acceptJson(const Json& value, uint8_t abilities)
{
    // The check comes before the old children are cleared, so a refused value leaves them in
    // place. The node's own cached value does not change.
    buildChildren(checkedDepth(value), abilities);
}

void LambdaTree::buildChildren(const Json& value, uint8_t abilities)
{
    // Destroys the earlier children along with the monitors registered on them, so references to
    // them must not be kept across a refresh.
    m_children.clear();
    if (value.is_object()) {
        for (const auto& [key, member] : value.items())
            m_children.emplace(key, LambdaTree(Unchecked{}, abilities, member));
    } else if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i)
            m_children.emplace(std::to_string(i), LambdaTree(Unchecked{}, abilities, value[i]));
    }
    adoptChildren();
}

LambdaTree::Errors LambdaTree::updateInternal(Json& output, NewValue newValue,
                                              const std::string& nodePath,
                                              const std::string& relativePath)
{
    Errors errors;
    switch (m_type) {
    case Group:
        errors = updateInternalLambdaGroup(output, newValue, nodePath, relativePath);
        break;
    case Lambda:
        errors = updateInternalLambda(output, newValue, nodePath, relativePath);
        break;
    default:
        // Reached for value nodes. Those below a lambda node are not visited by an update, because
        // the lambda node handles the rest of the path itself.
        throw std::runtime_error("impossible node");
    }
    // A group's cache becomes the output of this run, so it holds just the children that the run
    // visited.
    setValue(output);
    return errors;
}

LambdaTree::Errors LambdaTree::updateInternalLambda(Json& output, NewValue newValue,
                                                    const std::string& nodePath,
                                                    const std::string& relativePath)
{
    // Stays a success when there is nothing to set, and also when the node has no setter: the
    // value is then dropped and only the getter runs.
    std::pair<bool, Json> setResult{true, nullptr};
    if (newValue.set && m_setter) {
        // Stands outside the try block, so a path and value that are too deep together throw to
        // the caller and do not become this node's error. With "b/c" left of the path and the
        // value 5, the setter receives {"b":{"c":5}}.
        const Json wrapped = wrap(relativePath, *newValue.value);
        try {
            setResult = m_setter(wrapped);
        } catch (const std::exception& e) {
            setResult = failure(e);
        }
    }
    std::pair<bool, Json> getResult;
    try {
        // Runs even after a failed setter, so that the cache shows what the application holds now.
        getResult = m_getter();
        // The value is cached, copied into the children and published: a getter's value
        // nested deeper than any request may be is a failure of that getter.
        if (getResult.first)
            KeyPath::checkDepth(getResult.second);
    } catch (const std::exception& e) {
        getResult = failure(e);
    }
    output = getResult.first ? getResult.second : Json();

    Errors errors;
    // There is one entry per node, and a getter's error takes precedence over the setter's.
    if (!getResult.first)
        errors.emplace(nodePath, getResult.second);
    else if (!setResult.first)
        errors.emplace(nodePath, setResult.second);
    // A value that is no object or array (null after a failed getter included) leaves the
    // children of an earlier value in place. The getter's value was checked above.
    if (output.is_object() || output.is_array())
        buildChildren(output, m_abilities);
    return errors;
}

LambdaTree::Errors LambdaTree::updateInternalLambdaGroup(Json& output, NewValue newValue,
                                                         const std::string& nodePath,
                                                         const std::string& relativePath)
{
    Errors errors;
    const std::string first = firstKey(relativePath);
    for (auto& [key, child] : m_children) {
        NewValue childValue{newValue.set, newValue.value};
        std::string childRelative;
        if (!relativePath.empty()) {
            // A path selects a single child. A first key that names none leaves output null and
            // errors empty.
            if (key != first)
                continue;
            // For child "a" the path "a/b" becomes "b". The value goes down whole, since it
            // belongs to the end of the path.
            childRelative = trimSlashes(relativePath.substr(key.size()));
        } else if (newValue.set) {
            // Without a path the members of the value choose the children: {"a":1} writes and
            // refreshes "a" and leaves "b" alone. A value that is no object reaches no child.
            if (!newValue.value->is_object() || !newValue.value->contains(key))
                continue;
            childValue.value = &newValue.value->at(key);
        } else if (newValue.value->is_object() && newValue.value->contains(key)) {
            childValue.value = &newValue.value->at(key);
        }
        // Null becomes an object here; any other non-object is the library's type error 305.
        Json& childOutput = output[key];
        Errors childErrors =
            child.updateInternal(childOutput, childValue, Utils::combinePath(nodePath, key), childRelative);
        bool stop = false;
        for (auto& [path, error] : childErrors) {
            // Errors whose value is exactly true are reported but never stop the group.
            if (!(error.is_boolean() && error.get<bool>()))
                stop = true;
            errors.emplace(path, std::move(error));
        }
        // Children visited before the error keep their new values, and the remaining ones are not
        // visited. Without the flag the loop goes on and collects further errors.
        if (stop && m_abortOnError)
            return errors;
    }
    return errors;
}
