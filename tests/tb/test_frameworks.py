"""Frameworks that build their own writer, run for real on tiny CPU models:
once with the writer they pick (torch's, or tensorboardX's for Ignite) and
once with ours through plotwick_tb.patch(). What each run wrote is read
back with TensorBoard's EventAccumulator and compared: runs, tags, steps,
plugins, values (but those that measure time), hparams plugin data and
graphs. And patch() itself: what it replaces, undo(), the with block."""

import os
import re
import subprocess
import sys
import textwrap
import warnings

import pytest
import torch
from tensorboard.backend.event_processing import plugin_event_accumulator as pea
from tensorboard.compat.proto import config_pb2, graph_pb2
from tensorboard.plugins.hparams import api_pb2, plugin_data_pb2
from tensorboard.util import tensor_util

import plotwick_tb

# No framework may reach the Hugging Face hub (or any network) here.
for _name in ("HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE", "HF_DATASETS_OFFLINE", "HF_HUB_DISABLE_TELEMETRY"):
    os.environ[_name] = "1"

GRAPH_PLUGINS = {"graphs": graph_pb2.GraphDef, "graph_tagged_run_metadata": config_pb2.RunMetadata}
TIME = re.compile(r"\d{10}\.\d+")  # a run named str(time.time()), as add_hparams names it


def digest(logdir, timed=()):
    """{run: {tag: (plugin, [(step, value), ...])}} of everything TensorBoard's
    EventAccumulator reads under logdir, plus "graph" (the GraphDef) where a
    run has one. Values are lists (strings as bytes), hparams plugin
    data, graphs and run metadata decoded, and None for tags matching
    `timed` (measures of time).
    Run names made of the time are shown as <time>."""
    out = {}
    for dirpath, _dirs, names in os.walk(logdir):
        if not any("tfevents" in n for n in names):
            continue
        acc = pea.EventAccumulator(dirpath, size_guidance={pea.TENSORS: 0})
        acc.Reload()
        run = TIME.sub("<time>", os.path.relpath(dirpath, logdir))
        tags = {}
        for tag in acc.Tags()["tensors"]:
            plugin = acc.SummaryMetadata(tag).plugin_data.plugin_name
            if plugin == "hparams":
                value = plugin_data_pb2.HParamsPluginData.FromString(acc.PluginTagToContent("hparams")[tag])
                rows = [(e.step, value) for e in acc.Tensors(tag)]
            elif plugin in GRAPH_PLUGINS:  # decoded: protobuf writes a map's entries in no fixed order
                decode = GRAPH_PLUGINS[plugin].FromString
                rows = [(e.step, decode(e.tensor_proto.string_val[0])) for e in acc.Tensors(tag)]
            else:
                clock = any(re.search(t, tag) for t in timed)
                rows = [(e.step, None if clock else tensor_util.make_ndarray(e.tensor_proto).tolist())
                        for e in acc.Tensors(tag)]
            tags[tag] = (plugin, rows)
        if acc.Tags()["graph"]:
            tags["graph"] = ("graph", acc.Graph())
        assert run not in out, f"two runs named {run}"
        out[run] = tags
    return out


def twice(run, tmp_path, **kwargs):
    """The framework run with its own writer, then through patch(): (theirs, ours)
    digests, and the writer classes each used."""
    theirs_cls = run(tmp_path / "theirs")
    with plotwick_tb.patch():
        ours_cls = run(tmp_path / "ours")
    assert ours_cls is plotwick_tb.SummaryWriter and theirs_cls is not plotwick_tb.SummaryWriter
    return digest(tmp_path / "theirs", **kwargs), digest(tmp_path / "ours", **kwargs), theirs_cls


def _data(n=16):
    g = torch.Generator().manual_seed(0)
    x = torch.randn(n, 3, generator=g)
    return torch.utils.data.TensorDataset(x, x @ torch.tensor([[1.0], [-2.0], [0.5]]) + 0.1)


# ---- PyTorch Lightning ----


def _lightning(logdir):
    pl = pytest.importorskip("pytorch_lightning", reason="PyTorch Lightning is not installed")
    from pytorch_lightning.loggers import TensorBoardLogger

    class Tiny(pl.LightningModule):
        def __init__(self, lr=0.05, hidden=4, act="relu", nested=None):
            super().__init__()
            self.save_hyperparameters()
            self.net = torch.nn.Sequential(torch.nn.Linear(3, hidden), torch.nn.ReLU(), torch.nn.Linear(hidden, 1))
            self.example_input_array = torch.zeros(2, 3)  # for log_graph

        def forward(self, x):
            return self.net(x)

        def training_step(self, batch, _i):
            x, y = batch
            loss = torch.nn.functional.mse_loss(self(x), y)
            self.log("train_loss", loss)
            return loss

        def validation_step(self, batch, _i):
            x, y = batch
            loss = torch.nn.functional.mse_loss(self(x), y)
            self.log("val_loss", loss)
            self.log("hp_metric", loss)

        def configure_optimizers(self):
            return torch.optim.SGD(self.parameters(), lr=self.hparams.lr)

    pl.seed_everything(0, verbose=False)
    model = Tiny(nested={"depth": 2, "norm": "batch"})
    logger = TensorBoardLogger(str(logdir), name="tiny", version=0, log_graph=True)
    trainer = pl.Trainer(
        max_epochs=2, logger=logger, accelerator="cpu", devices=1, log_every_n_steps=1, deterministic=True,
        enable_checkpointing=False, enable_progress_bar=False, enable_model_summary=False,
    )
    loader = torch.utils.data.DataLoader(_data(), batch_size=4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Lightning's advice on num_workers and the like
        trainer.fit(model, loader, loader)
    return type(logger.experiment)


def test_lightning_trainer_fit(tmp_path):
    theirs, ours, _ = twice(_lightning, tmp_path)
    assert theirs == ours
    (run,) = ours
    assert run == os.path.join("tiny", "version_0")
    tags = ours[run]
    # hparams (the -1 hp_metric Lightning starts with, then each validation's), graph, and the logged values
    assert {"train_loss", "val_loss", "hp_metric", "epoch", "graph", "_hparams_/experiment",
            "_hparams_/session_start_info", "_hparams_/session_end_info"} <= set(tags)
    assert tags["hp_metric"][1][0] == (0, -1.0) and len(tags["hp_metric"][1]) == 3
    start = tags["_hparams_/session_start_info"][1][0][1].session_start_info
    assert dict(start.hparams)["nested/depth"].number_value == 2 and dict(start.hparams)["lr"].number_value == 0.05
    assert any(n.op == "aten::linear" for n in tags["graph"][1].node)
    assert [s for s, _ in tags["train_loss"][1]] == list(range(8))


# ---- Transformers ----


def _transformers(logdir):
    transformers = pytest.importorskip("transformers", reason="Transformers is not installed")
    from transformers.integrations import TensorBoardCallback

    os.environ["TENSORBOARD_LOGGING_DIR"] = str(logdir / "tb")  # not the default <date>_<host> run name
    try:
        torch.manual_seed(0)
        config = transformers.GPT2Config(vocab_size=32, n_positions=8, n_embd=8, n_layer=1, n_head=2,
                                          bos_token_id=0, eos_token_id=1)
        model = transformers.GPT2LMHeadModel(config)
        g = torch.Generator().manual_seed(1)
        ids = torch.randint(0, 32, (8, 8), generator=g)
        data = [{"input_ids": row, "labels": row} for row in ids]
        args = transformers.TrainingArguments(
            output_dir="out", report_to="tensorboard", logging_steps=1, max_steps=4, per_device_train_batch_size=2,
            per_device_eval_batch_size=4, eval_strategy="steps", eval_steps=2, save_strategy="no", use_cpu=True,
            seed=0, disable_tqdm=True, dataloader_num_workers=0,
        )
        trainer = transformers.Trainer(model=model, args=args, train_dataset=data, eval_dataset=data[:4])
        (callback,) = [c for c in trainer.callback_handler.callbacks if isinstance(c, TensorBoardCallback)]
        trainer.train()
        return callback._SummaryWriter
    finally:
        del os.environ["TENSORBOARD_LOGGING_DIR"]


def test_transformers_trainer(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # output_dir "out", the same in both runs' "args" text
    timed = (r"runtime", r"per_second")
    theirs, ours, _ = twice(_transformers, tmp_path, timed=timed)
    assert theirs == ours
    (run,) = ours
    tags = ours[run]
    assert {"args/text_summary", "model_config/text_summary", "train/loss", "train/learning_rate",
            "train/grad_norm", "eval/loss", "train/train_runtime"} <= set(tags)
    assert [s for s, _ in tags["train/loss"][1]] == [1, 2, 3, 4]
    assert [s for s, _ in tags["eval/loss"][1]] == [2, 4]
    plugin, [(_step, [args])] = tags["args/text_summary"]
    assert plugin == "text" and b'"output_dir": "out"' in args


# ---- Accelerate ----


def _accelerate(logdir):
    accelerate = pytest.importorskip("accelerate", reason="Accelerate is not installed")
    from accelerate.state import AcceleratorState

    AcceleratorState._reset_state(True)  # one Accelerator per run
    acc = accelerate.Accelerator(log_with="tensorboard", project_dir=str(logdir), cpu=True)
    acc.init_trackers("tiny", config={"lr": 0.05, "layers": 2, "opt": "sgd", "amp": False})
    torch.manual_seed(0)
    model = torch.nn.Linear(3, 1)
    opt = torch.optim.SGD(model.parameters(), lr=0.05)
    loader = torch.utils.data.DataLoader(_data(), batch_size=4)
    model, opt, loader = acc.prepare(model, opt, loader)
    for step, (x, y) in enumerate(loader):
        loss = torch.nn.functional.mse_loss(model(x), y)
        acc.backward(loss)
        opt.step()
        opt.zero_grad()
        acc.log({"loss": loss.item(), "phase": f"step {step}", "pair": {"a": step, "b": 2.0 * step}}, step=step)
    cls = type(acc.get_tracker("tensorboard", unwrap=True))
    acc.end_training()
    return cls


def test_accelerate_trackers(tmp_path):
    theirs, ours, _ = twice(_accelerate, tmp_path)
    # The one difference: ours writes the bool hparam "amp" as a bool, torch as 0.0.
    hp = os.path.join("tiny", "<time>")
    (ours_start,) = ours[hp]["_hparams_/session_start_info"][1]
    (theirs_start,) = theirs[hp]["_hparams_/session_start_info"][1]
    assert ours_start[1].session_start_info.hparams["amp"].WhichOneof("kind") == "bool_value"
    assert theirs_start[1].session_start_info.hparams["amp"].number_value == 0.0
    ours_start[1].session_start_info.hparams["amp"].number_value = 0.0
    (exp,) = ours[hp]["_hparams_/experiment"][1]
    (amp,) = [h for h in exp[1].experiment.hparam_infos if h.name == "amp"]
    assert amp.type == api_pb2.DATA_TYPE_BOOL
    amp.type = api_pb2.DATA_TYPE_FLOAT64  # torch's
    assert theirs == ours
    assert sorted(ours) == sorted([hp, "tiny", os.path.join("tiny", "pair_a"), os.path.join("tiny", "pair_b")])
    assert [s for s, _ in ours["tiny"]["loss"][1]] == [0, 1, 2, 3]
    assert ours["tiny"]["phase/text_summary"][1][3] == (3, [b"step 3"])


# ---- PyTorch Ignite (through tensorboardX's writer, which it prefers) ----


def _ignite(logdir):
    pytest.importorskip("ignite", reason="PyTorch Ignite is not installed")
    from ignite.engine import Events, create_supervised_trainer
    from ignite.handlers.tensorboard_logger import (
        GradsScalarHandler, TensorboardLogger, WeightsHistHandler, WeightsScalarHandler)

    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(3, 4), torch.nn.Tanh(), torch.nn.Linear(4, 1))
    opt = torch.optim.SGD(model.parameters(), lr=0.05)
    trainer = create_supervised_trainer(model, opt, torch.nn.functional.mse_loss)
    tb = TensorboardLogger(log_dir=str(logdir))
    tb.attach_output_handler(trainer, Events.ITERATION_COMPLETED, tag="training",
                             output_transform=lambda loss: {"loss": loss})
    tb.attach_opt_params_handler(trainer, Events.ITERATION_STARTED, optimizer=opt)
    tb.attach(trainer, WeightsScalarHandler(model), Events.EPOCH_COMPLETED)
    tb.attach(trainer, GradsScalarHandler(model), Events.ITERATION_COMPLETED)
    tb.attach(trainer, WeightsHistHandler(model), Events.EPOCH_COMPLETED)
    trainer.run(torch.utils.data.DataLoader(_data(), batch_size=4), max_epochs=2)
    cls = type(tb.writer)
    tb.close()
    return cls


def test_ignite_tensorboard_logger(tmp_path):
    theirs, ours, theirs_cls = twice(_ignite, tmp_path)
    assert theirs_cls.__module__ == "tensorboardX.writer"
    assert theirs == ours
    tags = ours["."]
    assert [s for s, _ in tags["training/loss"][1]] == list(range(1, 9))
    assert tags["weights/0/weight"][0] == "histograms" and [s for s, _ in tags["weights/0/weight"][1]] == [1, 2]
    assert {"lr/group_0", "grads_norm/0/weight", "weights_norm/2/bias"} <= set(tags)


# ---- patch() itself ----


def test_patch_replaces_and_undo_restores():
    import tensorboardX
    import tensorboardX.writer
    import torch.utils.tensorboard
    import torch.utils.tensorboard.writer

    modules = [torch.utils.tensorboard, torch.utils.tensorboard.writer, tensorboardX, tensorboardX.writer]
    originals = [m.SummaryWriter for m in modules]
    assert plotwick_tb.SummaryWriter not in originals
    with plotwick_tb.patch() as handle:
        assert [m.SummaryWriter for m in modules] == [plotwick_tb.SummaryWriter] * 4
        assert handle.modules == [m.__name__ for m in modules]
        inner = plotwick_tb.patch()  # patches nest
        inner.undo()
        assert [m.SummaryWriter for m in modules] == [plotwick_tb.SummaryWriter] * 4
    assert [m.SummaryWriter for m in modules] == originals
    handle.undo()  # twice: nothing more
    assert [m.SummaryWriter for m in modules] == originals


@pytest.mark.parametrize(
    "missing, patched",
    [
        (["tensorboard"], ["tensorboardX", "tensorboardX.writer"]),  # torch.utils.tensorboard needs it
        (["tensorboardX"], ["torch.utils.tensorboard", "torch.utils.tensorboard.writer"]),
        (["tensorboard", "tensorboardX"], None),
    ],
)
def test_patch_takes_whichever_is_installed(missing, patched):
    script = textwrap.dedent(f"""
        import sys
        for name in {missing!r}:
            sys.modules[name] = None  # as if it were not installed
        import plotwick_tb
        try:
            handle = plotwick_tb.patch()
        except ImportError as e:
            print("ImportError", e)
        else:
            print(handle.modules)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=True)
    if patched is None:
        assert out.stdout.startswith("ImportError plotwick_tb.patch(): neither torch.utils.tensorboard nor")
    else:
        assert out.stdout.strip() == repr(patched)
