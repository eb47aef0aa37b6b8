/*
 * Builds and edits an in-memory tree of folders and arrays. Each node owns its children through
 * unique_ptr, points back to its parent and carries a File pointer that add_child spreads over the
 * whole subtree it receives. Paths are built by climbing parent links, and find_node walks down by
 * child name. check_node_name and checked_element_count throw tarn::Error for names and extents a
 * node must not have.
 */
#include "format/tree.h"

#include <algorithm>

#include "core/error.h"
#include "format/layout.h"

namespace tarn {

std::unique_ptr<Node> Node::make_folder(const std::string &name)
{
    std::unique_ptr<Node> node(new Node());
    node->kind = Folder;
    node->name = name;
    return node;
}

std::unique_ptr<Node> Node::make_array(const std::string &name, ElemType type,
                                       const std::vector<int64_t> &dims)
{
    std::unique_ptr<Node> node(new Node());
    node->kind = Array;
    node->name = name;
    node->type = type;
    node->dims = dims;
    node->data.reset(type);
    return node;
}

int64_t Node::element_count() const
{
    if (!is_array()) return 0;
    int64_t n = 1;
    for (int64_t d : dims) n *= d; /* bounded when the node was built */
    return n;
}

std::string Node::path() const
{
    // Only the root has no parent, so its path is empty and display_path gives "/". A node "b"
    // under a node "a" under the root gives "a/b", shown as "/a/b".
    if (!parent) return std::string();
    std::string up = parent->path();
    return up.empty() ? name : up + "/" + name;
}

std::string Node::display_path() const
{
    return "/" + path();
}

Node *Node::child(const std::string &child_name) const
{
    for (const auto &c : children) {
        if (c->name == child_name) return c.get();
    }
    return nullptr;
}

Node *Node::add_child(std::unique_ptr<Node> node)
{
    node->parent = this;
    // adopt_file recurses, so every node of a subtree moved in here takes this node's file, not
    // only its top node.
    node->adopt_file(file);
    children.push_back(std::move(node));
    return children.back().get();
}

bool Node::remove_child(const Node *node)
{
    for (auto it = children.begin(); it != children.end(); ++it) {
        if (it->get() == node) {
            // Erasing destroys the owning unique_ptr, which frees the node and its whole subtree;
            // any pointer still held to them dangles.
            children.erase(it);
            return true;
        }
    }
    return false;
}

int Node::attr_index(const std::string &attr_name) const
{
    for (size_t i = 0; i < attrs.size(); i++) {
        if (attrs[i].name == attr_name) return static_cast<int>(i);
    }
    return -1;
}

void Node::set_attr(const std::string &attr_name, const Values &value)
{
    // An existing name keeps its place in the attribute order and only has its value replaced; a
    // new name goes to the end.
    int i = attr_index(attr_name);
    if (i >= 0) {
        attrs[static_cast<size_t>(i)].value = value;
    } else {
        attrs.push_back(Attribute{attr_name, value});
    }
}

bool Node::remove_attr(const std::string &attr_name)
{
    int i = attr_index(attr_name);
    if (i < 0) return false;
    attrs.erase(attrs.begin() + i);
    return true;
}

void Node::adopt_file(File *f)
{
    file = f;
    for (auto &c : children) c->adopt_file(f);
}

void check_node_name(const std::string &name)
{
    if (name.empty()) throw Error("a node name cannot be empty");
    if (name.find('/') != std::string::npos) {
        throw Error(strformat("the node name '%s' contains '/', which separates path parts",
                              name.c_str()));
    }
    if (name.find('\0') != std::string::npos) throw Error("a node name cannot contain a NUL byte");
}

int64_t checked_element_count(const std::vector<int64_t> &dims)
{
    bool zero = false;
    int64_t nonzero = 1;
    for (int64_t d : dims) {
        if (d < 0) throw Error(strformat("an array extent cannot be negative (%lld)",
                                         static_cast<long long>(d)));
        // A zero extent makes the count 0 but the other extents are still checked. Dims {0, 2^40,
        // 2^40} pass 2^40, then fail because 2^40 > 2^60 / 2^40 = 2^20.
        if (d == 0) {
            zero = true;
            continue;
        }
        /* Bound the product of the non-zero extents too, so that an empty
         * array cannot claim extents that would make a slice loop forever. */
        if (nonzero > layout::kMaxElements / d) {
            throw Error("the array extents multiply to more elements than any TARN file holds");
        }
        nonzero *= d;
    }
    return zero ? 0 : nonzero;
}

int depth_of(const Node &node)
{
    int depth = 0;
    for (const Node *at = node.parent; at; at = at->parent) depth++;
    return depth;
}

Node *find_node(Node *base, const std::string &path)
{
    Node *at = base;
    size_t pos = 0;
    // A leading '/' makes the path absolute: it climbs to the root and skips that slash. Without
    // one, the path is relative to `base`.
    if (!path.empty() && path[0] == '/') {
        while (at->parent) at = at->parent;
        pos = 1;
    }
    // The `<=` lets the part after the last slash be read. Empty parts, from "//" or a trailing
    // '/', are skipped, so "" returns base and "/" returns the root.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty()) continue;
        if (at->is_array()) {
            throw Error(ErrorKind::Path, strformat("'%s' is an array, so it has no child '%s'",
                                  at->display_path().c_str(), part.c_str()));
        }
        Node *next = at->child(part);
        if (!next) {
            std::string known;
            size_t shown = 0;
            for (const auto &c : at->children) {
                // At most ten child names go into the message, followed by ", ..." when there are
                // more.
                if (shown == 10) {
                    known += ", ...";
                    break;
                }
                known += (shown ? ", " : "") + c->name;
                shown++;
            }
            throw Error(ErrorKind::Path, strformat("no node '%s': folder '%s' has no child '%s' (%s%s)",
                                  path.c_str(), at->display_path().c_str(), part.c_str(),
                                  known.empty() ? "it is empty" : "it has: ", known.c_str()));
        }
        at = next;
    }
    return at;
}

} // namespace tarn
