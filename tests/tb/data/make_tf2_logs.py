"""Writes tests/tb/data/tf2: small logs written by TensorFlow 2 itself.

Run once with tensorflow-cpu installed (`python make_tf2_logs.py OUTDIR`);
the files are kept as test data so that the tests need no TensorFlow.
"""

import os
import sys

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import numpy as np
import tensorflow as tf
from tensorboard.plugins.hparams import api as hp

out = sys.argv[1]

# tf.summary: every kind, under one run.
w = tf.summary.create_file_writer(os.path.join(out, "summaries"))
with w.as_default():
    for step in range(4):
        tf.summary.scalar("loss", 1.0 / (step + 1), step=step)
        tf.summary.scalar("lr", tf.constant(0.1 ** step, dtype=tf.float64), step=step)
        tf.summary.scalar("count", tf.constant(step * 3, dtype=tf.int64), step=step)
        tf.summary.histogram("weights", np.linspace(-1.0, 1.0 + step, 50), step=step, buckets=5)
        tf.summary.text("note", f"step **{step}**", step=step)
        tf.summary.text("table", [["a", "b"], ["c", str(step)]], step=step)
    img = np.zeros((2, 3, 4, 3), dtype=np.float32)
    img[0, 1, 2] = [1.0, 0.5, 0.0]
    tf.summary.image("pictures", img, step=0, max_outputs=2)
    audio = np.sin(np.linspace(0, 20, 800, dtype=np.float32)).reshape(2, 400, 1)
    tf.summary.audio("tones", audio, sample_rate=8000, step=1, max_outputs=2)
w.close()

# hparams: a session per run with metrics in a sub-run, and the experiment.
with tf.summary.create_file_writer(out).as_default():
    hp.hparams_config(
        hparams=[hp.HParam("lr", hp.RealInterval(0.001, 0.1)), hp.HParam("opt", hp.Discrete(["adam", "sgd"])),
                 hp.HParam("layers", hp.IntInterval(1, 4)), hp.HParam("dropout", hp.Discrete([True, False]))],
        metrics=[hp.Metric("accuracy", group="validation"), hp.Metric("loss", group="train")],
    )
for i, (lr, opt, layers) in enumerate([(0.01, "adam", 2), (0.1, "sgd", 3)]):
    run = os.path.join(out, f"session{i}")
    with tf.summary.create_file_writer(run).as_default():
        hp.hparams({"lr": lr, "opt": opt, "layers": layers, "dropout": i == 0}, trial_id=f"trial{i}")
    for group, tag in (("validation", "accuracy"), ("train", "loss")):
        with tf.summary.create_file_writer(os.path.join(run, group)).as_default():
            for step in range(3):
                tf.summary.scalar(tag, 0.5 + 0.1 * step + i, step=step)

# Keras's TensorBoard callback.
model = tf.keras.Sequential([tf.keras.Input((3,)), tf.keras.layers.Dense(2), tf.keras.layers.Dense(1)])
model.compile(optimizer="sgd", loss="mse")
x = np.arange(24, dtype=np.float32).reshape(8, 3) / 24
y = x.sum(axis=1, keepdims=True)
model.fit(x, y, epochs=3, verbose=0, validation_data=(x, y),
          callbacks=[tf.keras.callbacks.TensorBoard(os.path.join(out, "keras"), histogram_freq=1, write_graph=False)])
