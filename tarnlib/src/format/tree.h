/* tree.h — the in-memory tree of a TARN file: folders and arrays, each with
 * attributes.
 *
 * A Node belongs to its parent (the root to its File) and keeps raw pointers
 * to both; those stay valid while the node exists. An array either is
 * "loaded" (its elements live in `data`: always so in a writable file) or is
 * read from storage through its descriptor (data_pos, data_len). `damage`
 * is set on arrays whose descriptor could not be trusted when a file was
 * opened leniently; reading them fails with that text.
 */
#ifndef TARNLIB_FORMAT_TREE_H
#define TARNLIB_FORMAT_TREE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/values.h"

namespace tarn {

class File;

struct Attribute {
    std::string name;
    Values value;
};

class Node {
public:
    enum Kind : uint8_t { Folder = 1, Array = 2 };

    static std::unique_ptr<Node> make_folder(const std::string &name);
    static std::unique_ptr<Node> make_array(const std::string &name, ElemType type,
                                            const std::vector<int64_t> &dims);

    Kind kind = Folder;
    std::string name;
    Node *parent = nullptr;
    File *file = nullptr;
    std::vector<Attribute> attrs;

    /* Folders. */
    std::vector<std::unique_ptr<Node>> children;

    /* Arrays. */
    ElemType type = ElemType::Logical;
    std::vector<int64_t> dims;
    uint64_t data_pos = 0;
    uint64_t data_len = 0;
    bool loaded = false;
    Values data;
    std::string damage;
    /* Backing store of the text pointers the C API hands out. */
    std::vector<std::string> handed_out;

    bool is_array() const { return kind == Array; }
    int64_t element_count() const;
    /* "a/b/c"; the root's path is "". */
    std::string path() const;
    /* The path as messages show it: "/a/b/c" and "/" for the root. */
    std::string display_path() const;

    Node *child(const std::string &name) const;
    Node *add_child(std::unique_ptr<Node> node);
    /* Removes and frees a child; false when it is not a child of this node. */
    bool remove_child(const Node *node);

    int attr_index(const std::string &name) const;
    void set_attr(const std::string &name, const Values &value);
    bool remove_attr(const std::string &name);

    /* Points `file` of this node and its descendants at `f`. */
    void adopt_file(File *f);
};

/* Throws unless `name` can name a node: non-empty, no '/', no NUL byte. */
void check_node_name(const std::string &name);
/* The product of `dims`; throws when a dimension is negative or the product
 * exceeds the element limit. */
int64_t checked_element_count(const std::vector<int64_t> &dims);
/* How many folders lie above `node` (0 for the root). */
int depth_of(const Node &node);
/* The node at `path` ("a/b"; a leading '/' starts at the root) below `base`.
 * Throws a tarn::Error that says which part is missing and what exists. */
Node *find_node(Node *base, const std::string &path);

} // namespace tarn

#endif
