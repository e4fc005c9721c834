#!/usr/bin/env python3
"""Writes stand-ins of the RF-DETR image detector into the folder given (needs python3-onnx,
python3-numpy). Each takes one float input [1, 3, N, N] and answers constant outputs, except
mean_probe.onnx, whose first query's Secret logit is the mean of its input.

  standin.onnx          N 384; query 0 Secret (0.25, 0.5, 0.125, 0.25), query 1 Person
                        (0.75, 0.25, 0.125, 0.125), query 2 only its unused 13th logit high
  side_512.onnx, side_640.onnx, side_1320.onnx, side_384x512.onnx, side_dynamic.onnx
  no_roles.onnx         outputs of last dimension 7 and 5
  logits_only.onnx, boxes_only.onnx
  few_queries.onnx      10 queries
  mean_probe.onnx       N 384; logits[0, 0, 11] = mean(input), every other -20; box (0.5, 0.5, 1, 1)
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def save(nodes, inputs, outputs, name):
    graph = helper.make_graph(nodes, name.replace(".", "_"), inputs, outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name))


def image_input(shape=(1, 3, 384, 384)):
    return helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, list(shape))


def constant(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array.astype(np.float32), name))


def standard_outputs(queries=300):
    logits = np.full((1, queries, 13), -20.0, dtype=np.float32)
    boxes = np.zeros((1, queries, 4), dtype=np.float32)
    logits[0, 0, 11] = 5.0
    boxes[0, 0] = (0.25, 0.5, 0.125, 0.25)
    if queries > 2:
        logits[0, 1, 0] = 3.0
        boxes[0, 1] = (0.75, 0.25, 0.125, 0.125)
        logits[0, 2, 12] = 20.0
        boxes[0, 2] = (0.5, 0.5, 0.5, 0.5)
    return logits, boxes


def constant_model(name, shape=(1, 3, 384, 384), roles=("logits", "boxes"), queries=300):
    logits, boxes = standard_outputs(queries)
    arrays = {"logits": logits, "boxes": boxes,
              "seven": np.zeros((1, queries, 7), np.float32), "five": np.zeros((1, queries, 5), np.float32)}
    nodes = [constant(r, arrays[r]) for r in roles]
    outputs = [helper.make_tensor_value_info(r, TensorProto.FLOAT, list(arrays[r].shape)) for r in roles]
    save(nodes, [image_input(shape)], outputs, name)


constant_model("standin.onnx")
constant_model("side_512.onnx", (1, 3, 512, 512))
constant_model("side_640.onnx", (1, 3, 640, 640))
constant_model("side_1320.onnx", (1, 3, 1320, 1320))
constant_model("side_384x512.onnx", (1, 3, 384, 512))
constant_model("side_dynamic.onnx", (1, 3, "height", "width"))
constant_model("no_roles.onnx", roles=("seven", "five"))
constant_model("logits_only.onnx", roles=("logits",))
constant_model("boxes_only.onnx", roles=("boxes",))
constant_model("few_queries.onnx", queries=10)

# mean_probe: logits = base + mean(input) * mask, the mask one at [0, 0, 11] only.
base = np.full((1, 300, 13), -20.0, dtype=np.float32)
base[0, 0, 11] = 0.0
mask = np.zeros((1, 300, 13), dtype=np.float32)
mask[0, 0, 11] = 1.0
boxes = np.zeros((1, 300, 4), dtype=np.float32)
boxes[0, 0] = (0.5, 0.5, 1.0, 1.0)
nodes = [
    helper.make_node("ReduceMean", ["pixel_values"], ["mean4"], keepdims=0),
    constant("base", base),
    constant("mask", mask),
    helper.make_node("Mul", ["mask", "mean4"], ["scaled"]),
    helper.make_node("Add", ["base", "scaled"], ["logits"]),
    constant("boxes", boxes),
]
save(nodes, [image_input()],
     [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 300, 13]),
      helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, 300, 4])], "mean_probe.onnx")
