/*
 * Implements the Python classes for source columns and node metadata, and the sql_column and
 * http_column module functions that build source columns. Both functions fill a SourceColumn
 * variant and wrap it as a SourceNode; instance_type maps a held SqlSourceEntry to
 * SourceNode_SqlNode and anything else to SourceNode_HttpNode. Each subclass acts as a one-element
 * tuple over its payload (attribute _0, length 1, index 0, __match_args__) and wraps the entry in
 * a SqlValueNode or HttpValueNode. repr and to_dict read either alternative, and HTTP params are
 * rendered by params_debug in a kind-tagged debug form. NodeMetadata holds two optional fields
 * whose setters take None to clear them.
 */
#include "models.h"

#include <string>
#include <utility>

#include "convert.h"
#include "enums.h"
#include "text/debug_quote.h"
#include "text/float_text.h"

namespace tavlo::py {

namespace {

// ---------------------------------------------------------------------------
// Debug form of JSON values and params

void append_json_debug(std::string& out, const json::Value& v) {
  using Kind = json::Value::Kind;
  // Recursive, with every value tagged by its kind: the JSON {"k": [true, 2]} becomes Object {,
  // the quoted key, : Array [Bool(true), Number(2)]}. Object members appear in the order as_object
  // iterates them.
  switch (v.kind()) {
    case Kind::Null:
      out += "Null";
      return;
    case Kind::Bool:
      out += v.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case Kind::UInt:
      out += "Number(" + std::to_string(v.as_uint()) + ")";
      return;
    case Kind::NegInt:
      out += "Number(" + std::to_string(v.as_negint()) + ")";
      return;
    case Kind::Float:
      out += "Number(";
      // Floats go through append_json_float rather than std::to_string, which would always print
      // six fixed decimals.
      append_json_float(out, v.as_float());
      out += ")";
      return;
    case Kind::String:
      out += "String(";
      append_debug_quoted(out, v.as_string());
      out += ")";
      return;
    case Kind::Array: {
      out += "Array [";
      bool first = true;
      for (const json::Value& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_json_debug(out, item);
      }
      out += "]";
      return;
    }
    case Kind::Object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, item] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_debug_quoted(out, key);
        out += ": ";
        append_json_debug(out, item);
      }
      out += "}";
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// SourceNode

const SqlSourceEntry& sql_entry(const SourceColumn& v) {
  // Only called for SourceNode_SqlNode objects, so a mismatch is treated as a broken invariant and
  // ends the process instead of raising a Python error.
  if (const auto* e = std::get_if<SqlSourceEntry>(&v)) return *e;
  fatal("SourceNode_SqlNode holds another variant");
}

const HttpSourceEntry& http_entry(const SourceColumn& v) {
  if (const auto* e = std::get_if<HttpSourceEntry>(&v)) return *e;
  fatal("SourceNode_HttpNode holds another variant");
}

std::string_view source_name(const SourceColumn& v) {
  // Both alternatives have a name member, so one generic lambda serves either.
  return std::visit([](const auto& e) -> std::string_view { return e.name; }, v);
}

// The dict takes its own reference to the value, so the Ref drops ours on return; a failed insert
// raises through check_status.
void set_item(PyObject* dict, const char* key, Ref value) {
  check_status(PyDict_SetItemString(dict, key, value.get()));
}

// A new dict on each call, holding type, name, data_type, data_view, and then sql_projection for
// SQL columns or params for HTTP columns.
Ref source_to_dict(const SourceColumn& v) {
  Ref dict = Ref::checked(PyDict_New());
  if (const auto* sql = std::get_if<SqlSourceEntry>(&v)) {
    set_item(dict.get(), "type", to_python("sql"));
    set_item(dict.get(), "name", to_python(sql->name));
    set_item(dict.get(), "data_type", to_python(data_type_name(sql->node.data_type)));
    set_item(dict.get(), "data_view", to_python(sql->node.data_view_name.name.view()));
    set_item(dict.get(), "sql_projection", to_python(sql->node.sql_projection));
  } else {
    // The variant has only two alternatives, so anything that is not SQL is HTTP here.
    const auto& http = std::get<HttpSourceEntry>(v);
    set_item(dict.get(), "type", to_python("http"));
    set_item(dict.get(), "name", to_python(http.name));
    set_item(dict.get(), "data_type", to_python(data_type_name(http.node.data_type)));
    set_item(dict.get(), "data_view", to_python(http.node.data_view_name.name.view()));
    // Each JSON value is converted to a fresh Python object, so changing the returned params dict
    // leaves the column unchanged.
    Ref params = Ref::checked(PyDict_New());
    for (const auto& [key, value] : http.node.params) {
      Ref k = to_python(key);
      Ref val = json_to_python(value);
      check_status(PyDict_SetItem(params.get(), k.get(), val.get()));
    }
    set_item(dict.get(), "params", std::move(params));
  }
  return dict;
}

// Names, views and the projection are inserted verbatim between single quotes; only the params go
// through debug quoting.
std::string source_repr(const SourceColumn& v) {
  std::string out;
  if (const auto* sql = std::get_if<SqlSourceEntry>(&v)) {
    out += "SqlColumn(name='";
    out += sql->name;
    out += "', data_type=";
    out += data_type_name(sql->node.data_type);
    out += ", data_view='";
    out += sql->node.data_view_name.name.view();
    out += "', sql_projection='";
    out += sql->node.sql_projection;
    out += "')";
  } else {
    const auto& http = std::get<HttpSourceEntry>(v);
    out += "HttpColumn(name='";
    out += http.name;
    out += "', data_type=";
    out += data_type_name(http.node.data_type);
    out += ", data_view='";
    out += http.node.data_view_name.name.view();
    out += "', params=";
    out += params_debug(http.node.params);
    out += ")";
  }
  return out;
}

std::string_view source_name_method(const SourceColumn& v) { return source_name(v); }

// __match_args__ is ("_0",), so a class pattern such as SourceNode_SqlNode(x) binds x to the
// payload.
PyObject* make_match_args() { return Py_BuildValue("(s)", "_0"); }

// Variant classes

SourceColumn sql_node_new(Args& a) { return SourceColumn(a.value<SqlValueNodeClass>(0)); }
// The single positional argument must be an HttpValueNode; its value becomes the HTTP alternative.
SourceColumn http_node_new(Args& a) { return SourceColumn(a.value<HttpValueNodeClass>(0)); }

// Each access wraps the entry in a new SqlValueNode object.
Ref sql_node_payload(const SourceColumn& v) { return make<SqlValueNodeClass>(sql_entry(v)); }
Ref http_node_payload(const SourceColumn& v) { return make<HttpValueNodeClass>(http_entry(v)); }

// Both subclasses report length 1, like a one-element tuple.
std::size_t one(const SourceColumn&) { return 1; }

// Any index other than 0 raises IndexError with the message a one-element tuple gives.
std::size_t item_index(PyObject* key) {
  std::size_t idx = convert_arg("idx", key, to_index);
  if (idx != 0) raise(PyExc_IndexError, "tuple index out of range");
  return idx;
}
// The index is only validated; whatever index 0 is, the payload is returned.
Ref sql_node_item(const SourceColumn& v, PyObject* key) {
  item_index(key);
  return sql_node_payload(v);
}
Ref http_node_item(const SourceColumn& v, PyObject* key) {
  item_index(key);
  return http_node_payload(v);
}

// ---------------------------------------------------------------------------
// Module functions

Ref sql_column(Args& a) {
  // Arguments are positional: name, data type, data view, projection. The name serves both as the
  // entry's name and as the node's ColumnName.
  std::string_view name = a.str(0);
  DataType data_type = extract_data_type(a.get(1));
  std::string_view data_view = a.str(2);
  std::string_view projection = a.str(3);
  SqlSourceEntry entry{std::string(name),
                       SqlValueNode{std::string(projection), DataViewName{SharedName(data_view)}, data_type,
                                    ColumnName{SharedName(name)}}};
  return make<SourceNodeClass>(SourceColumn(std::move(entry)));
}

Ref http_column(Args& a) {
  std::string_view name = a.str(0);
  DataType data_type = extract_data_type(a.get(1));
  std::string_view data_view = a.str(2);
  // Params pass through JSON first, so anything python_to_json rejects fails here, and a value
  // that converts to a non-object JSON raises TypeError.
  json::Value params = python_to_json(a.get(3));
  if (!params.is_object()) raise(PyExc_TypeError, "Expected a dict/object, got a different JSON type");
  HttpParams map;
  // params is a local, so its members can be moved out; insert_or_assign keeps the last value
  // should a key repeat.
  for (auto& [key, value] : params.as_object().members()) map.insert_or_assign(std::move(key), std::move(value));
  HttpSourceEntry entry{std::string(name), HttpValueNode{std::move(map), DataViewName{SharedName(data_view)},
                                                         data_type, ColumnName{SharedName(name)}}};
  return make<SourceNodeClass>(SourceColumn(std::move(entry)));
}

// ---------------------------------------------------------------------------
// NodeMetadata

NodeMetadata metadata_new(Args& a) {
  // Both constructor arguments are optional and leave their field unset when absent.
  NodeMetadata m;
  m.exclude_from_output = a.opt_flag(0);
  m.source = a.opt_string(1);
  return m;
}

std::optional<bool> get_exclude(const NodeMetadata& m) { return m.exclude_from_output; }
std::optional<std::string_view> get_source(const NodeMetadata& m) {
  if (!m.source) return std::nullopt;
  return std::string_view(*m.source);
}

// Assigning None clears the flag; any other value goes through to_flag, and errors name the
// argument "value".
void set_exclude(PyObject* self, PyObject* value) {
  std::optional<bool> v;
  if (value != Py_None) v = convert_arg("value", value, to_flag);
  // The value is converted before the object is borrowed for writing, so no borrow is held while
  // the conversion runs.
  borrow_mut<NodeMetadataClass>(self)->exclude_from_output = v;
}

void set_source(PyObject* self, PyObject* value) {
  std::optional<std::string> v;
  if (value != Py_None) v = std::string(convert_arg("value", value, to_str));
  borrow_mut<NodeMetadataClass>(self)->source = std::move(v);
}

std::string metadata_repr(const NodeMetadata& m) {
  std::string out = "NodeMetadata(exclude_from_output=";
  // Booleans print in lower case, e.g. NodeMetadata(exclude_from_output=true, source='user');
  // unset fields print None.
  out += m.exclude_from_output ? (*m.exclude_from_output ? "true" : "false") : "None";
  out += ", source=";
  if (m.source) {
    out += '\'';
    out += *m.source;
    out += '\'';
  } else {
    out += "None";
  }
  out += ")";
  return out;
}

}  // namespace

// An empty map gives "{}"; otherwise the entries are joined by ", " in the map's iteration order.
std::string params_debug(const HttpParams& params) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, key);
    out += ": ";
    append_json_debug(out, value);
  }
  out += "}";
  return out;
}

PyTypeObject* SourceNodeClass::instance_type(const Value& v) {
  if (std::holds_alternative<SqlSourceEntry>(v)) return type<SourceNodeSqlClass>();
  return type<SourceNodeHttpClass>();
}

// SourceNode.SqlNode and SourceNode.HttpNode name the two subclasses, so variants can be built and
// matched through the base class.
const ClassDef SourceNodeClass::def = {
    .methods =
        {
            method<SourceNodeClass, Shared, "name($self)\n--\n\n", &source_name_method>(),
            method<SourceNodeClass, Shared,
                   "to_dict($self)\n--\n\n"
                   "Returns a dictionary representation of the column for inspection and testing.\n"
                   "\n"
                   "SQL columns: {\"type\": \"sql\", \"name\": str, \"data_type\": str, \"data_view\": str, "
                   "\"sql_projection\": str}\n"
                   "HTTP columns: {\"type\": \"http\", \"name\": str, \"data_type\": str, \"data_view\": str, "
                   "\"params\": dict}",
                   &source_to_dict>(),
        },
    .slots = {repr<SourceNodeClass, &source_repr>()},
    .class_attrs =
        {
            {"SqlNode", &type_ref<SourceNodeSqlClass>},
            {"HttpNode", &type_ref<SourceNodeHttpClass>},
        },
};

// _0 is read-only: it has a getter and no setter.
const ClassDef SourceNodeSqlClass::def = {
    .properties = {property<SourceNodeSqlClass, &sql_node_payload>("_0", nullptr)},
    .slots =
        {
            ctor<SourceNodeSqlClass, &sql_node_new>(),
            mapping_length<SourceNodeSqlClass, &one>(),
            mapping_item<SourceNodeSqlClass, &sql_node_item>(),
        },
    .class_attrs = {{"__match_args__", &make_match_args}},
};

const ClassDef SourceNodeHttpClass::def = {
    .properties = {property<SourceNodeHttpClass, &http_node_payload>("_0", nullptr)},
    .slots =
        {
            ctor<SourceNodeHttpClass, &http_node_new>(),
            mapping_length<SourceNodeHttpClass, &one>(),
            mapping_item<SourceNodeHttpClass, &http_node_item>(),
        },
    .class_attrs = {{"__match_args__", &make_match_args}},
};

// The payload classes define no methods, properties or slots of their own.
const ClassDef SqlValueNodeClass::def = {};
const ClassDef HttpValueNodeClass::def = {};

const ClassDef NodeMetadataClass::def = {
    .properties =
        {
            property<NodeMetadataClass, &get_exclude, &set_exclude>(
                "exclude_from_output",
                "Get the exclude_from_output flag.\n"
                "\n"
                "Returns:\n"
                "    Optional[bool]: True if the column should be excluded from output,\n"
                "    False if it should be included, None if not set."),
            property<NodeMetadataClass, &get_source, &set_source>(
                "source",
                "Get the source of this node.\n"
                "\n"
                "Returns:\n"
                "    Optional[str]: The origin of this node (for example \"user\", \"local_nodes\"\n"
                "    or \"system\"), or None if not set."),
        },
    .slots = {ctor<NodeMetadataClass, &metadata_new>(), repr<NodeMetadataClass, &metadata_repr>()},
};

// The static PyMethodDef lives for the whole process, so the returned pointer stays valid once
// registered.
PyMethodDef* sql_column_method() {
  static PyMethodDef def =
      function<"sql_column(name, data_type, data_view, sql_projection)\n--\n\n", &sql_column>();
  return &def;
}

PyMethodDef* http_column_method() {
  static PyMethodDef def = function<"http_column(name, data_type, data_view, params)\n--\n\n", &http_column>();
  return &def;
}

}  // namespace tavlo::py
