// An identity key for a node object: equal to another exactly when both
// refer to the same object, hashed by that identity, and holding the object
// alive, so that a key kept in a cache can never be matched by a different
// node that later takes a freed node's address.
#pragma once

#include "../pyops.hpp"

namespace sparseforge::reification {

// A new key (type NodeRef) for `node`.
py::object node_ref(py::handle node);

}  // namespace sparseforge::reification
