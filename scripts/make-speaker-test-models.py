#!/usr/bin/python3
"""Writes the two speaker stand-in models into the folder given (needs python3-onnx, python3-numpy).

No weights ship in any package, so these small graphs take the real models' names and shapes and
let the loading and inference code run for real:

  segmentation-3.0.onnx             [1, 1, L] -> "output" [1, L // 270, 7]: each 270-sample frame's
                                    class is its rounded mean (tests write classes as DC levels);
                                    score k = -(mean - k)^2
  wespeaker_en_voxceleb_CAM++.onnx  "feats" [1, T, 80] -> "embs" [1, 512]: a seeded projection of
                                    each bin's spread (variance) over time less its mean over the
                                    bins (amplitude-modulated tones at different pitches act as
                                    different voices)
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
FRAME = 270
CLASSES = 7


def save(graph, name):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    # Written beside and renamed, so a concurrent reader never sees half a file.
    tmp = f"{out}/{name}.tmp{os.getpid()}"
    onnx.save(model, tmp)
    os.replace(tmp, f"{out}/{name}")


def const(name, values, dtype=np.int64):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.array(values, dtype=dtype)))


seg = [
    const("frame", [FRAME]), const("zero", [0]), const("two", [2]), const("frame_shape", [1, -1, FRAME]),
    const("classes", np.arange(CLASSES), np.float32),
    helper.make_node("Shape", ["x"], ["x_shape"]),
    helper.make_node("Gather", ["x_shape", "two"], ["length"], axis=0),
    helper.make_node("Div", ["length", "frame"], ["frames"]),
    helper.make_node("Mul", ["frames", "frame"], ["used"]),
    helper.make_node("Slice", ["x", "zero", "used", "two"], ["whole"]),
    helper.make_node("Reshape", ["whole", "frame_shape"], ["framed"]),
    helper.make_node("ReduceMean", ["framed"], ["mean"], axes=[2], keepdims=1),
    helper.make_node("Sub", ["mean", "classes"], ["diff"]),
    helper.make_node("Mul", ["diff", "diff"], ["sq"]),
    helper.make_node("Neg", ["sq"], ["output"]),
]
save(helper.make_graph(seg, "segmentation", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, None])],
                       [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, None, CLASSES])]),
     "segmentation-3.0.onnx")

projection = np.random.default_rng(20241217).standard_normal((80, 512)).astype(np.float32)
emb = [
    helper.make_node("Constant", [], ["w"], value=numpy_helper.from_array(projection)),
    helper.make_node("Mul", ["feats", "feats"], ["sq"]),
    # The features come mean-normalised, so this is each bin's variance over time.
    helper.make_node("ReduceMean", ["sq"], ["spread"], axes=[1], keepdims=0),
    # Less the spread common to all bins (silence and onsets are broadband), so voices of
    # different pitch stay apart.
    helper.make_node("ReduceMean", ["spread"], ["common"], axes=[1], keepdims=1),
    helper.make_node("Sub", ["spread", "common"], ["own"]),
    helper.make_node("MatMul", ["own", "w"], ["embs"]),
]
save(helper.make_graph(emb, "embedding", [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, None, 80])],
                       [helper.make_tensor_value_info("embs", TensorProto.FLOAT, [1, 512])]),
     "wespeaker_en_voxceleb_CAM++.onnx")
