// An ONNX model as the engine runs it: values by index, nodes in graph order,
// initializers and Constant outputs held as host buffers.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "status.h"

namespace QUESSA::detail {

using Shape = std::vector<int64_t>;

int64_t Count(const Shape& shape);

// A tensor value. Floats live in a buffer owned by the executor's pool (or,
// for weights, by the graph); integers (shapes, indices) are small and owned.
struct Value {
  Shape shape;
  bool is_int = false;
  float* f = nullptr;
  std::vector<int64_t> i;
  int64_t count() const { return Count(shape); }
};

struct Attr {
  int64_t i = 0;
  float f = 0;
  std::vector<int64_t> ints;
  std::vector<float> floats;
  std::string s;
  std::shared_ptr<Value> tensor;
  std::vector<float> tensor_floats;   // storage behind tensor->f
};

struct Node {
  std::string op;
  std::string name;
  std::vector<int> inputs;   // -1: optional input left out
  std::vector<int> outputs;
  std::map<std::string, Attr> attrs;

  bool Has(const std::string& key) const { return attrs.count(key) != 0; }
  int64_t Int(const std::string& key, int64_t def) const;
  float Float(const std::string& key, float def) const;
  std::vector<int64_t> Ints(const std::string& key) const;
  std::string Str(const std::string& key, const std::string& def) const;
};

struct Graph {
  int64_t opset = 0;
  std::vector<std::string> value_names;
  std::vector<Node> nodes;
  int input = -1;                 // the one graph input that is not a weight
  Shape input_shape;              // -1 for a free dimension
  std::vector<int> outputs;
  // Weights and Constant outputs, by value index.
  std::map<int, Value> constants;
  std::deque<std::vector<float>> storage;  // stable: constants point into it
};

// Parses the model bytes.
Status LoadGraph(const uint8_t* data, size_t size, Graph* graph);

}  // namespace QUESSA::detail
