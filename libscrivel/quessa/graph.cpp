/*
 * Turns the bytes of an ONNX model into a Graph whose nodes refer to values by integer id instead
 * of by name. LoadGraph reads the initializers first, then the single input, the nodes and the
 * outputs, and gives each new name the next free id. Float weights live in the graph's storage and
 * the constants point into it, while integer tensors are widened to 64 bits and held in the Value
 * itself. Constant nodes that carry a tensor join the weights and do not appear among the nodes.
 * The Node accessors then serve attributes by name, with a default for absent ones.
 */
#include "graph.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace QUESSA::detail {

int64_t Count(const Shape& shape) {
  // Looked for before multiplying, so that a shape like {2^40, 2^40, 0} counts 0 instead of ending
  // in the overflow case. An empty shape, a scalar, counts 1.
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
  int64_t n = 1;
  for (int64_t d : shape) {
    // Past 64 bits (a model's absurd sizes): the largest count, which
    // nothing allocates, rather than a wrapped small one.
    if (__builtin_mul_overflow(n, d, &n)) return std::numeric_limits<int64_t>::max();
  }
  return n;
}

int64_t Node::Int(const std::string& key, int64_t def) const {
  auto it = attrs.find(key);
  // The default covers only an absent attribute. One that LoadGraph read from a model with another
  // type is present and gives 0 here, as its integer field was unset.
  return it == attrs.end() ? def : it->second.i;
}

float Node::Float(const std::string& key, float def) const {
  auto it = attrs.find(key);
  return it == attrs.end() ? def : it->second.f;
}

std::vector<int64_t> Node::Ints(const std::string& key) const {
  auto it = attrs.find(key);
  // An absent attribute and an empty list look the same to the caller.
  return it == attrs.end() ? std::vector<int64_t>{} : it->second.ints;
}

std::string Node::Str(const std::string& key, const std::string& def) const {
  auto it = attrs.find(key);
  return it == attrs.end() ? def : it->second.s;
}

namespace {

// Reads a TensorProto into a Value; floats go to storage.
Status ReadTensor(const onnx::TensorProto& t, Value* v, std::vector<float>* storage) {
  v->shape.assign(t.dims().begin(), t.dims().end());
  int64_t n = Count(v->shape);
  // Also catches the huge value Count returns on overflow. The cap of 2^30 elements keeps the byte
  // sizes computed below well within 64 bits.
  if (n < 0 || n > (int64_t{1} << 30)) return Fail("tensor " + t.name() + " has a bad size");
  const std::string& raw = t.raw_data();
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT: {
      storage->resize(static_cast<size_t>(n));
      // ONNX keeps the elements either as raw bytes or in a typed field. A FLOAT tensor of shape
      // {2, 3} needs exactly 24 raw bytes or 6 entries in float_data; an empty tensor passes
      // through the typed branch with 0 entries.
      if (!raw.empty()) {
        if (raw.size() != static_cast<size_t>(n) * 4) return Fail("tensor " + t.name() + " has short data");
        std::memcpy(storage->data(), raw.data(), raw.size());
      } else {
        if (t.float_data_size() != n) return Fail("tensor " + t.name() + " has short data");
        std::copy(t.float_data().begin(), t.float_data().end(), storage->begin());
      }
      v->is_int = false;
      // Taken after the resize, and valid only while storage keeps this buffer: resizing it later
      // would leave v->f dangling.
      v->f = storage->data();
      return Status::Ok();
    }
    case onnx::TensorProto::INT64:
    case onnx::TensorProto::INT32: {
      bool wide = t.data_type() == onnx::TensorProto::INT64;
      v->is_int = true;
      v->i.resize(static_cast<size_t>(n));
      if (!raw.empty()) {
        size_t width = wide ? 8 : 4;
        if (raw.size() != static_cast<size_t>(n) * width) return Fail("tensor " + t.name() + " has short data");
        for (int64_t k = 0; k < n; ++k) {
          if (wide) {
            // Copied bytewise because the raw string gives no alignment guarantee for 64-bit
            // reads.
            std::memcpy(&v->i[k], raw.data() + k * 8, 8);
          } else {
            int32_t x;
            std::memcpy(&x, raw.data() + k * 4, 4);
            v->i[k] = x;
          }
        }
      } else if (wide) {
        if (t.int64_data_size() != n) return Fail("tensor " + t.name() + " has short data");
        std::copy(t.int64_data().begin(), t.int64_data().end(), v->i.begin());
      } else {
        if (t.int32_data_size() != n) return Fail("tensor " + t.name() + " has short data");
        std::copy(t.int32_data().begin(), t.int32_data().end(), v->i.begin());
      }
      return Status::Ok();
    }
    default:
      return Fail("tensor " + t.name() + " has unsupported element type " + std::to_string(t.data_type()));
  }
}

}  // namespace

// Fills graph step by step, so after a failure it is left partly filled and should be discarded.
Status LoadGraph(const uint8_t* data, size_t size, Graph* graph) {
  onnx::ModelProto model;
  // The 2^30 limit also keeps the cast of size to int in range.
  if (data == nullptr || size == 0 || size > (size_t{1} << 30) ||
      !model.ParseFromArray(data, static_cast<int>(size))) {
    return Fail("not an ONNX model");
  }
  for (const auto& op : model.opset_import()) {
    if (op.domain().empty() || op.domain() == "ai.onnx") graph->opset = op.version();
  }
  const onnx::GraphProto& g = model.graph();
  std::map<std::string, int> index;
  // Ids are dense and follow first appearance, so an id is also the index into value_names.
  auto id = [&](const std::string& name) {
    auto [it, added] = index.emplace(name, static_cast<int>(graph->value_names.size()));
    if (added) graph->value_names.push_back(name);
    return it->second;
  };
  for (const auto& init : g.initializer()) {
    Value v;
    graph->storage.emplace_back();
    Status err = ReadTensor(init, &v, &graph->storage.back());
    if (!err.ok()) return err;
    graph->constants[id(init.name())] = std::move(v);
  }
  for (const auto& in : g.input()) {
    int k = id(in.name());
    // Some models list their weights among the inputs too. Reading the initializers first lets
    // those be skipped, leaving only the real input.
    if (graph->constants.count(k)) continue;
    if (graph->input >= 0) return Fail("more than one model input");
    graph->input = k;
    for (const auto& d : in.type().tensor_type().shape().dim()) {
      // -1 marks a dimension the model leaves open, such as a named batch size.
      graph->input_shape.push_back(d.has_dim_value() ? d.dim_value() : -1);
    }
  }
  if (graph->input < 0) return Fail("model has no input");
  for (const auto& n : g.node()) {
    Node node;
    node.op = n.op_type();
    node.name = n.name();
    if (!n.domain().empty() && n.domain() != "ai.onnx") return Fail("operator " + n.domain() + "." + n.op_type() + " unsupported");
    // An empty name is an omitted optional input; -1 holds its place so that the later inputs keep
    // their positions.
    for (const auto& s : n.input()) node.inputs.push_back(s.empty() ? -1 : id(s));
    for (const auto& s : n.output()) node.outputs.push_back(id(s));
    for (const auto& a : n.attribute()) {
      Attr attr;
      attr.i = a.i();
      attr.f = a.f();
      attr.ints.assign(a.ints().begin(), a.ints().end());
      attr.floats.assign(a.floats().begin(), a.floats().end());
      attr.s = a.s();
      if (a.has_t()) {
        attr.tensor = std::make_shared<Value>();
        Status err = ReadTensor(a.t(), attr.tensor.get(), &attr.tensor_floats);
        if (!err.ok()) return err;
      }
      // Moving hands over the buffer of tensor_floats, so the pointer ReadTensor stored in the
      // tensor stays good. A copy would leave it pointing into the local attr.
      node.attrs[a.name()] = std::move(attr);
    }
    // Constants are weights by another name: held once, never copied per run.
    auto value = node.attrs.find("value");
    if (node.op == "Constant" && node.outputs.size() == 1 && value != node.attrs.end() && value->second.tensor) {
      graph->storage.push_back(std::move(value->second.tensor_floats));
      Value v = *value->second.tensor;
      // The floats now belong to the graph's storage, which outlives this node; it is dropped by
      // the continue below.
      if (!v.is_int) v.f = graph->storage.back().data();
      graph->constants[node.outputs[0]] = std::move(v);
      continue;
    }
    // Nodes stay in file order, which ONNX requires to be topological; the fusing passes rely on
    // each value being produced before it is read.
    graph->nodes.push_back(std::move(node));
  }
  for (const auto& out : g.output()) graph->outputs.push_back(id(out.name()));
  if (graph->outputs.empty()) return Fail("model has no output");
  return Status::Ok();
}

}  // namespace QUESSA::detail
