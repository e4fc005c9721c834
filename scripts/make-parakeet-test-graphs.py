#!/usr/bin/python3
"""Writes tiny Parakeet-shaped model folders for the decoder tests (needs python3-onnx).

Usage: make-parakeet-test-graphs.py <folders.json>, a JSON list of folders:
  {"dir": path, "frames": [[logit, ...], ...], "precision": "int8" | "full",
   "encoder_rank": 3 (default) or 2, "joint": "plain" (default) | "state_gate" | "target_echo"}
The encoder ignores its inputs ("audio_signal" [1, 128, T] float, "length" [1] int64) and returns
the scripted frames as "outputs" [1, D, T'] (time last). The joint network returns its frame as
the logits ("outputs" [1, 1, 1, D]), "output_states_1" = input_states_1 + 1 and
"output_states_2" = input_states_2. "state_gate" adds 10 x input_states_1[0, 0, 0] to the last token
logit (the blank), "target_echo" adds 10 to token 1's logit when "targets" is token 0: they show
what the decoder feeds back. Full precision keeps the encoder's frames in
"encoder-model.onnx.data".
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def model_of(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def encoder(frames, rank):
    data = np.array(frames, dtype=np.float32).T[np.newaxis]  # [1, D, T']
    if rank == 2:
        data = data[0]
    init = numpy_helper.from_array(data, "frames")
    graph = helper.make_graph(
        [helper.make_node("Identity", ["frames"], ["outputs"])], "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, 128, None]),
         helper.make_tensor_value_info("length", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, list(data.shape))], [init])
    return model_of(graph)


def joint(dim, vocab, kind):
    shape = numpy_helper.from_array(np.array([1, 1, 1, dim], dtype=np.int64), "shape")
    one = numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")
    state = [2, 1, 640]
    inits = [shape, one]
    if kind == "plain":
        nodes = [helper.make_node("Reshape", ["encoder_outputs", "shape"], ["outputs"])]
    else:
        gate = np.zeros(dim, np.float32)
        if kind == "state_gate":
            gate[vocab - 1] = 10
            inits += [numpy_helper.from_array(np.zeros(3, np.int64), "s0"),
                      numpy_helper.from_array(np.ones(3, np.int64), "s1")]
            nodes = [helper.make_node("Slice", ["input_states_1", "s0", "s1"], ["first"]),
                     helper.make_node("Reshape", ["first", "one_shape"], ["scale"])]
        else:
            gate[1] = 10
            inits += [numpy_helper.from_array(np.zeros([1, 1], np.int32), "zero")]
            nodes = [helper.make_node("Equal", ["targets", "zero"], ["is0"]),
                     helper.make_node("Cast", ["is0"], ["is0f"], to=TensorProto.FLOAT),
                     helper.make_node("Reshape", ["is0f", "one_shape"], ["scale"])]
        inits += [numpy_helper.from_array(gate, "gate"), numpy_helper.from_array(np.array([1], np.int64), "one_shape")]
        nodes += [helper.make_node("Mul", ["gate", "scale"], ["bias"]),
                  helper.make_node("Reshape", ["encoder_outputs", "shape"], ["frame"]),
                  helper.make_node("Reshape", ["bias", "shape"], ["bias4"]),
                  helper.make_node("Add", ["frame", "bias4"], ["outputs"])]
    graph = helper.make_graph(
        nodes + [helper.make_node("Add", ["input_states_1", "one"], ["output_states_1"]),
                 helper.make_node("Identity", ["input_states_2"], ["output_states_2"])], "joint",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, dim, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, state),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, state)],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, dim]),
         helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [None, None, None]),
         helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [None, None, None])],
        inits)
    return model_of(graph)


for folder in json.load(open(sys.argv[1])):
    out = folder["dir"]
    os.makedirs(out, exist_ok=True)
    frames = folder["frames"]
    enc = encoder(frames, folder.get("encoder_rank", 3))
    net = joint(len(frames[0]), folder.get("vocab", 4), folder.get("joint", "plain"))
    if folder.get("precision", "int8") == "int8":
        onnx.save(enc, f"{out}/encoder-model.int8.onnx")
        onnx.save(net, f"{out}/decoder_joint-model.int8.onnx")
    else:
        onnx.save(enc, f"{out}/encoder-model.onnx", save_as_external_data=True, all_tensors_to_one_file=True,
                  location="encoder-model.onnx.data", size_threshold=0)
        onnx.save(net, f"{out}/decoder_joint-model.onnx")
