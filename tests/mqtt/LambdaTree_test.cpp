#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "LambdaTree.h"

using nlohmann::json;
using Result = std::pair<bool, json>;

namespace {

// A lambda node whose getter returns `value` and notes its calls in `calls`.
LambdaTree leaf(std::vector<std::string>& calls, const std::string& name, json value)
{
    return LambdaTree([&calls, name, value]() -> Result {
        calls.push_back("get " + name);
        return {true, value};
    });
}

std::string targetError(const LambdaTree& t, const std::string& path)
{
    try {
        t.target(path, "");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(LambdaTree, PathsAndTargetErrors)
{
    std::vector<std::string> calls;
    LambdaTree root;
    root["x"]["a"] = leaf(calls, "a", 1);
    const LambdaTree& x = root.at("x");
    for (const char* self : {"", "/", "//"}) {
        EXPECT_EQ(&root.target(self, ""), &root) << self;
        EXPECT_TRUE(root.topicExists(self));
    }
    for (const char* child : {"x", "x/", "/x", "/x/"})
        EXPECT_EQ(&root.target(child, ""), &x) << child;
    EXPECT_EQ(&root.target("x/a", ""), &x.at("a"));
    EXPECT_EQ(x.parent(), &root);

    EXPECT_EQ(targetError(root, "q/y"), "LambdaTree::Target failed from  to q/y");
    EXPECT_EQ(targetError(root, "x/y"), "LambdaTree::Target failed from x to y");
    EXPECT_EQ(targetError(root, "x/a/b"), "LambdaTree::Target failed from x/a to b");
    EXPECT_FALSE(root.topicExists("x/y"));
    EXPECT_TRUE(root.topicExists("/x/a"));
    EXPECT_THROW(root.get("nope"), std::runtime_error);
    EXPECT_THROW(root.at("nope"), std::out_of_range);
    EXPECT_EQ(&root.at(""), &root);
    EXPECT_EQ(&root[""], &root);
}

TEST(LambdaTree, TopicDumpIsPostOrderAndAbilitiesOnlyAccumulate)
{
    json lamp = {{"on", true}};
    LambdaTree root;
    root.insert({"lamp", LambdaTree([&]() -> Result { return {true, lamp}; },
                                    [](const json&) -> Result { return {true, nullptr}; })});
    EXPECT_EQ(root.abilities(), LambdaTree::Get | LambdaTree::Set);
    EXPECT_TRUE(root.update("").empty());
    using V = std::vector<std::string>;
    EXPECT_EQ(root.topicDump("", LambdaTree::Get), (V{"lamp/on", "lamp", ""}));
    EXPECT_EQ(root.topicDump("", LambdaTree::Set), (V{"lamp/on", "lamp", ""}));
    EXPECT_EQ(root.topicDump("", LambdaTree::Monitor), V{});
    EXPECT_EQ(root.topicDump("lamp", LambdaTree::Get), (V{"on", ""}));
    EXPECT_EQ(root.at("lamp").at("on").type(), LambdaTree::JsonLeaf);

    // Removing a child clears no bit.
    root.erase("lamp");
    EXPECT_EQ(root.abilities(), LambdaTree::Get | LambdaTree::Set);

    // The map constructor ORs every child in; assignment ORs into the parent, one level.
    Signal<> sig;
    LambdaTree group(LambdaTree::Children{{"m", LambdaTree([]() -> Result { return {true, 1}; }, sig)}});
    EXPECT_EQ(group.abilities(), LambdaTree::Get | LambdaTree::Monitor);
    LambdaTree top;
    top["g"]["inner"] = group;
    EXPECT_EQ(top.at("g").abilities(), LambdaTree::Get | LambdaTree::Monitor);
    EXPECT_EQ(top.abilities(), LambdaTree::Get);
}

TEST(LambdaTree, UpdateRefreshesGroupsThroughGetters)
{
    std::vector<std::string> calls;
    LambdaTree empty;
    EXPECT_TRUE(empty.update("").empty());
    EXPECT_TRUE(empty.getInternal().is_null());

    LambdaTree root;
    root["b"] = leaf(calls, "b", "two");
    root["a"] = leaf(calls, "a", 1);
    EXPECT_TRUE(root.update("").empty());
    EXPECT_EQ(calls, (std::vector<std::string>{"get a", "get b"}));
    EXPECT_EQ(root.getInternal(), (json{{"a", 1}, {"b", "two"}}));
    EXPECT_EQ(root.get("b"), "two");

    // A path down one branch: only that getter, and the root caches just that branch.
    calls.clear();
    EXPECT_TRUE(root.update("/b/").empty());
    EXPECT_EQ(calls, std::vector<std::string>{"get b"});
    EXPECT_EQ(root.getInternal(), (json{{"b", "two"}}));

    // A missing key ends the walk: nothing runs, no error, the root caches null.
    calls.clear();
    EXPECT_TRUE(root.update("zz/q").empty());
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(root.getInternal().is_null());
}

TEST(LambdaTree, ErrorsMapAndAbortOnError)
{
    std::vector<std::string> calls;
    LambdaTree root;
    root["a"]["b"] = LambdaTree([]() -> Result { return {false, {{"code", 3}}}; });
    root["a"]["c"] = LambdaTree([]() -> Result { throw std::runtime_error("down"); });
    root["z"] = leaf(calls, "z", 1);
    auto errors = root.update("");
    EXPECT_EQ(errors, (LambdaTree::Errors{{"a/b", {{"code", 3}}}, {"a/c", {{"exception", "down"}}}}));
    EXPECT_TRUE(root.get("a/b").is_null());
    EXPECT_EQ(root.get("z"), 1);

    // A failed getter hides a failed setter; the getter runs after a failed setter.
    LambdaTree both([&]() -> Result {
        calls.push_back("get");
        return {false, "getter"};
    }, [&](const json&) -> Result {
        calls.push_back("set");
        return {false, "setter"};
    });
    calls.clear();
    EXPECT_EQ(both.set("", 5), (LambdaTree::Errors{{"", "getter"}}));
    EXPECT_EQ(calls, (std::vector<std::string>{"set", "get"}));
    LambdaTree setterOnly([]() -> Result { return {true, 1}; },
                          [](const json&) -> Result { throw std::logic_error("bad"); });
    EXPECT_EQ(setterOnly.set("", 5), (LambdaTree::Errors{{"", {{"exception", "bad"}}}}));

    // Abort on error: the first failing child stops the group, unless its error is true.
    struct Case {
        json firstError;
        bool secondRuns;
    } cases[] = {{{{"code", 1}}, false}, {json(false), false}, {json(true), true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.firstError.dump());
        calls.clear();
        LambdaTree::Children children{
            {"1", LambdaTree([&, k]() -> Result { return {false, k.firstError}; })},
            {"2", leaf(calls, "2", 2)},
        };
        LambdaTree group(children, true);
        auto e = group.update("");
        EXPECT_EQ(e.at("1"), k.firstError);
        EXPECT_EQ(!calls.empty(), k.secondRuns);
        LambdaTree lenient(children, false);
        calls.clear();
        lenient.update("");
        EXPECT_EQ(calls.size(), 1u);
    }

    // A parent's setAbortOnError reaches children whose flag was not fixed.
    LambdaTree outer;
    outer["fixed"] = LambdaTree(LambdaTree::Children{
        {"1", LambdaTree([]() -> Result { return {false, 1}; })},
        {"2", leaf(calls, "fixed2", 2)}}, false);
    outer["free"]["1"] = LambdaTree([]() -> Result { return {false, 1}; });
    outer["free"]["2"] = leaf(calls, "free2", 2);
    outer.setAbortOnError(true);
    calls.clear();
    EXPECT_EQ(outer.update("fixed").size(), 1u);
    EXPECT_EQ(outer.update("free").size(), 1u);
    EXPECT_EQ(calls, std::vector<std::string>{"get fixed2"});

    // A value node placed directly in a group cannot be updated.
    LambdaTree broken;
    broken["v"] = LambdaTree(LambdaTree::Get, json(5));
    EXPECT_THROW(broken.update(""), std::runtime_error);
}

TEST(LambdaTree, SetReachesSettersWrapped)
{
    std::vector<json> written;
    std::vector<std::string> calls;
    auto setter = [&](const json& v) -> Result {
        written.push_back(v);
        return {true, nullptr};
    };
    LambdaTree root;
    root["a"] = LambdaTree([&]() -> Result {
        calls.push_back("get a");
        return {true, 1};
    }, setter);
    root["b"] = leaf(calls, "b", 2);
    root["lamp"] = LambdaTree([]() -> Result { return {true, {{"mode", {{"level", 1}}}}}; }, setter);

    EXPECT_TRUE(root.set("a", 5).empty());
    EXPECT_TRUE(root.set("a/x", 5).empty());
    EXPECT_TRUE(root.set("lamp/mode/level", 5).empty());
    EXPECT_EQ(written, (std::vector<json>{5, {{"x", 5}}, {{"mode", {{"level", 5}}}}}));
    EXPECT_EQ(calls, (std::vector<std::string>{"get a", "get a"}));

    // Without a setter only the getter runs, and nothing is reported.
    calls.clear();
    EXPECT_TRUE(root.set("b", 9).empty());
    EXPECT_EQ(calls, std::vector<std::string>{"get b"});

    // An object on the empty path visits only the children it names.
    written.clear();
    calls.clear();
    EXPECT_TRUE(root.set("", {{"a", 1}, {"zz", 2}}).empty());
    EXPECT_EQ(written, std::vector<json>{1});
    EXPECT_EQ(calls, std::vector<std::string>{"get a"});
    EXPECT_EQ(root.getInternal(), (json{{"a", 1}}));
    calls.clear();
    EXPECT_TRUE(root.set("", 7).empty());
    EXPECT_TRUE(calls.empty());

    EXPECT_EQ(LambdaTree::wrap("", 5), 5);
    EXPECT_EQ(LambdaTree::wrap("a/b", 5), (json{{"a", {{"b", 5}}}}));
    EXPECT_EQ(LambdaTree::wrap("/a//b/", "s"), (json{{"a", {{"b", "s"}}}}));
}

TEST(LambdaTree, NestingBeyondSixtyFourLevelsIsRefusedBeforeAnyCopy)
{
    // Arrays nested `depth` levels deep; parsing does not recurse, so any depth can be made.
    auto nested = [](size_t depth) { return json::parse(std::string(depth, '[') + std::string(depth, ']')); };
    const std::string tooDeep = "JSON nested deeper than 64 levels";
    auto refusal = [&](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const std::out_of_range& e) {
            return e.what();
        }
        return "";
    };

    std::vector<json> written;
    LambdaTree root;
    json current = 1;
    root["lamp"] = LambdaTree([&]() -> Result { return {true, current}; },
                              [&](const json& v) -> Result {
                                  written.push_back(v);
                                  current = v;
                                  return {true, nullptr};
                              });
    // The bound counts the levels of the path the value is wrapped under, too.
    struct Case {
        std::string what;
        std::function<void()> run;
        bool refused;
    } cases[] = {
        {"wrap 64", [&] { LambdaTree::wrap("", nested(64)); }, false},
        {"wrap 65", [&] { LambdaTree::wrap("", nested(65)); }, true},
        {"wrap 63 under a", [&] { LambdaTree::wrap("a", nested(63)); }, false},
        {"wrap 64 under a", [&] { LambdaTree::wrap("a", nested(64)); }, true},
        {"wrap 100000", [&] { LambdaTree::wrap("", nested(100000)); }, true},
        {"value node 64", [&] { LambdaTree(LambdaTree::Get, nested(64)); }, false},
        {"value node 65", [&] { LambdaTree(LambdaTree::Get, nested(65)); }, true},
        {"set 65", [&] { root.set("lamp", nested(65)); }, true},
        {"set 64 wrapped under x", [&] { root.set("lamp/x", nested(64)); }, true},
        {"set 20000", [&] { root.set("lamp", nested(20000)); }, true},
        {"set 63 wrapped under x", [&] { root.set("lamp/x", nested(63)); }, false},
        {"set 64", [&] { root.set("lamp", nested(64)); }, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(refusal(k.run), k.refused ? tooDeep : "");
    }
    // Only the sets within the bound reached the setter, and its value became children.
    EXPECT_EQ(written, (std::vector<json>{{{"x", nested(63)}}, nested(64)}));
    EXPECT_EQ(root.at("lamp").size(), 1u);

    // A getter's value too deep is that getter's failure: nothing is cached or built from it.
    current = nested(65);
    const LambdaTree::Errors errors = root.update("lamp");
    EXPECT_EQ(errors, (LambdaTree::Errors{{"lamp", {{"exception", tooDeep}}}}));
    EXPECT_TRUE(root.get("lamp").is_null());
}

TEST(LambdaTree, GetterValuesBecomeChildren)
{
    json value = {{"x", 1}, {"y", {4, 5}}};
    LambdaTree node([&]() -> Result { return {true, value}; });
    node.update("");
    ASSERT_EQ(node.size(), 2u);
    EXPECT_EQ(node.at("x").type(), LambdaTree::JsonLeaf);
    EXPECT_EQ(node.at("y").type(), LambdaTree::JsonBranch);
    EXPECT_EQ(node.at("y").size(), 2u);
    EXPECT_EQ(node.get("y/1"), 5);
    EXPECT_EQ(node.at("y").at("0").parent(), &node.at("y"));
    EXPECT_EQ(node.at("y").abilities(), LambdaTree::Get);

    // A value that is no object or array keeps the children of the earlier one.
    value = 7;
    node.update("");
    EXPECT_EQ(node.size(), 2u);
    EXPECT_EQ(node.getInternal(), 7);

    json eleven = json::array();
    for (int i = 0; i < 11; ++i)
        eleven.push_back(i);
    LambdaTree array(LambdaTree::Get | LambdaTree::Set, eleven);
    std::vector<std::string> keys;
    for (const auto& [key, child] : array)
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}));
    EXPECT_EQ(array.at("10").getInternal(), 10);
    EXPECT_EQ(array.at("10").abilities(), LambdaTree::Get | LambdaTree::Set);
}

TEST(LambdaTree, MonitorsRunOnSignalUpTheTree)
{
    Signal<> sig;
    LambdaTree root;
    root["dev"]["temp"] = LambdaTree([]() -> Result { return {true, 20}; }, sig);
    std::vector<std::string> ran;
    EXPECT_EQ(root.connect("dev/temp", [&] { ran.push_back("temp1"); }), 1);
    EXPECT_EQ(root.connect("dev/temp", [&] { ran.push_back("temp2"); }), 2);
    EXPECT_EQ(root.connect("dev", [&] { ran.push_back("dev"); }), 1);
    EXPECT_EQ(root.connect("", [&] { ran.push_back("root"); }), 1);
    EXPECT_FALSE(root.disconnect("dev", 7));
    sig.emit();
    EXPECT_EQ(ran, (std::vector<std::string>{"temp1", "temp2", "dev", "root"}));
    EXPECT_TRUE(root.disconnect("dev/temp", 1));
    ran.clear();
    sig.emit();
    EXPECT_EQ(ran, (std::vector<std::string>{"temp2", "dev", "root"}));
    EXPECT_EQ(root.connect("dev/temp", [&] {}), 3);
    EXPECT_THROW(root.connect("dev/none", [] {}), std::runtime_error);

    // An empty callback is the signal emitter's problem.
    root.connect("", LambdaTree::MonitorCallback());
    EXPECT_THROW(sig.emit(), std::exception);
}

// Every signal-bound node keeps exactly one slot, and no slot outlives its node: the
// counters below see one call per bound node and emission, and ASan sees any slot that
// reaches a destroyed node.
TEST(LambdaTree, SignalSlotsFollowCopyMoveAssignSwapAndDestruction)
{
    Signal<> sig;
    auto calls = std::make_shared<int>(0);
    auto bound = [&](int tag) {
        LambdaTree n([tag]() -> Result { return {true, tag}; }, sig);
        n.connect("", [calls] { ++*calls; });
        return n;
    };
    auto emitted = [&] {
        *calls = 0;
        sig.emit();
        return *calls;
    };

    {
        LambdaTree a = bound(1);
        EXPECT_EQ(emitted(), 1);
        LambdaTree b(a);                       // copy: a new slot
        EXPECT_EQ(emitted(), 2);
        LambdaTree c(std::move(b));            // move: the slot goes along
        EXPECT_EQ(emitted(), 2);
        LambdaTree d;
        d = c;                                 // copy assignment
        EXPECT_EQ(emitted(), 3);
        d = std::move(a);                      // move assignment over a bound node
        EXPECT_EQ(emitted(), 2);
        swap(c, d);
        EXPECT_EQ(emitted(), 2);
        {
            LambdaTree e = bound(5);
            LambdaTree f;
            swap(e, f);                         // bare swap, then both go
            EXPECT_EQ(emitted(), 3);
        }
        EXPECT_EQ(emitted(), 2);
        // Inside groups: copies of a group copy the bound child's slot too.
        LambdaTree g;
        g["x"]["y"] = c;
        LambdaTree h(g);
        EXPECT_EQ(emitted(), 4);
        g.erase("x");
        EXPECT_EQ(emitted(), 3);
    }
    EXPECT_EQ(emitted(), 0);

    // A bare swap moves the monitor tables and counters with the nodes.
    LambdaTree p = bound(1);
    LambdaTree q;
    q.connect("", [] {});
    q.connect("", [] {});
    swap(p, q);
    EXPECT_EQ(p.connect("", [] {}), 3);
    EXPECT_EQ(q.connect("", [] {}), 2);
    EXPECT_EQ(emitted(), 1);
    EXPECT_EQ(q.getInternal(), nullptr);
    q.update("");
    EXPECT_EQ(q.getInternal(), 1);
}

TEST(LambdaTree, SwapExchangesParentsAndRehomesChildren)
{
    LambdaTree left, right;
    left["a"]["x"] = LambdaTree(LambdaTree::Get, json{{"k", 1}});
    right["b"]["y"] = LambdaTree(LambdaTree::Get, json(2));
    LambdaTree& a = left.at("a");
    LambdaTree& b = right.at("b");
    swap(a, b);
    EXPECT_EQ(a.at("y").parent(), &a);
    EXPECT_EQ(b.at("x").parent(), &b);
    EXPECT_EQ(a.parent(), &right);
    EXPECT_EQ(b.parent(), &left);

    // Assignment keeps the node's own parent.
    LambdaTree other;
    left["a"] = other;
    EXPECT_EQ(left.at("a").parent(), &left);
}
