#!/usr/bin/python3
"""Writes the small ONNX graphs the model tests load into the folder given (needs python3-onnx).

  two_outputs.onnx    outputs "a" and "b" (x + 1, x * 2)
  one_output.onnx     one output "scores"
  vad_first.onnx      the Silero interface (input [1, N], state [2, 1, 128], sr) -> output = input[0, 64],
                      stateN = state: the probability is the first sample after the 64-sample context
  vad_context.onnx    the same with output = input[0, 0] (the oldest context sample)
  vad_state.onnx      output = state[0, 0, 0], stateN = state + 0.125 (the state carried between calls)
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]


def save(graph, name):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, f"{out}/{name}")


def const(name, values, dtype=np.int64):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.array(values, dtype=dtype)))


x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])
save(helper.make_graph(
    [const("one", [1.0], np.float32), const("two", [2.0], np.float32),
     helper.make_node("Add", ["x", "one"], ["a"]), helper.make_node("Mul", ["x", "two"], ["b"])],
    "two", [x], [helper.make_tensor_value_info("a", TensorProto.FLOAT, [1]),
                 helper.make_tensor_value_info("b", TensorProto.FLOAT, [1])]), "two_outputs.onnx")
save(helper.make_graph([helper.make_node("Identity", ["x"], ["scores"])], "one", [x],
                       [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1])]), "one_output.onnx")

vad_inputs = [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, None]),
              helper.make_tensor_value_info("state", TensorProto.FLOAT, [2, 1, 128]),
              helper.make_tensor_value_info("sr", TensorProto.INT64, [])]
vad_outputs = [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1]),
               helper.make_tensor_value_info("stateN", TensorProto.FLOAT, [2, 1, 128])]


def sample_at(col, name):
    # output = input[:, col:col+1]
    return helper.make_graph(
        [const("s", [col]), const("e", [col + 1]), const("ax", [1]),
         helper.make_node("Slice", ["input", "s", "e", "ax"], ["output"]),
         helper.make_node("Identity", ["state"], ["stateN"])],
        name, vad_inputs, vad_outputs)


save(sample_at(64, "first"), "vad_first.onnx")
save(sample_at(0, "context"), "vad_context.onnx")
save(helper.make_graph(
    [const("s", [0, 0, 0]), const("e", [1, 1, 1]), const("shape", [1, 1]),
     const("step", [0.125], np.float32),
     helper.make_node("Slice", ["state", "s", "e"], ["first"]),
     helper.make_node("Reshape", ["first", "shape"], ["output"]),
     helper.make_node("Add", ["state", "step"], ["stateN"])],
    "state", vad_inputs, vad_outputs), "vad_state.onnx")
