"""add_graph's and add_onnx_graph's GraphDef, encoded with _proto (no
protobuf or tensorboard package needed). The model is traced with
torch.jit, and the trace's nodes are named and scoped as torch's
torch.utils.tensorboard._pytorch_graph does, so that TensorBoard's graph
dashboard shows the same graph."""

from __future__ import annotations

import contextlib
from collections import OrderedDict
from typing import Any, Dict, Iterator, List, Optional, Tuple

from plotwick_tb import _proto

GETATTR_KIND = "prim::GetAttr"
CLASSTYPE_KIND = "ClassType"
# The GraphDef version torch writes, and the device it names in the run
# metadata (whatever the model ran on).
PRODUCER = 22
DEVICE = "/device:CPU:0"


class _Node:
    """One node: its debug name, inputs, scope, output size, kind and attributes."""

    def __init__(self, name: Any = None, inputs: Any = None, scope: Any = None, tensor_size: Any = None,
                 kind: str = "UnSpecified", attributes: str = "") -> None:
        self.debugName = name
        self.inputs = inputs
        self.scope = scope
        self.tensor_size = tensor_size
        self.kind = kind
        self.attributes = attributes


def _io_names_and_sizes(values: Any) -> Tuple[List[str], List[Any]]:
    names, sizes = [], []
    for v in values:
        names.append(v.debugName())
        sizes.append(v.type().sizes() if v.isCompleteTensor() else None)
    return names, sizes


class _IONode(_Node):
    """A graph input or output, or a parameter."""

    def __init__(self, value: Any, input_or_output: Optional[str] = None) -> None:
        super().__init__(value.debugName())
        self.inputs = []
        try:
            self.tensor_size = value.type().sizes()
        except RuntimeError:
            self.tensor_size = [1]  # a constant model's values have no sizes
        self.kind = "Parameter"
        if input_or_output:
            self.input_or_output = input_or_output
            self.kind = "IO Node"


class _OpNode(_Node):
    """An operator."""

    def __init__(self, node: Any) -> None:
        super().__init__(node)
        self.inputs, _ = _io_names_and_sizes(node.inputs())
        self.outputs, self.outputstensor_size = _io_names_and_sizes(node.outputs())
        self.scopeName = node.scopeName()
        # Single quotes confuse TensorBoard's graph view; torch blanks them.
        self.attributes = str({k: getattr(node, node.kindOf(k))(k) for k in node.attributeNames()}).replace("'", " ")
        self.kind = node.kind()


class _Graph:
    def __init__(self) -> None:
        self.nodes_op: List[_OpNode] = []
        self.nodes_io: "OrderedDict[str, _Node]" = OrderedDict()
        self.unique_name_to_scoped_name: Dict[str, str] = {}
        self.shallowest_scope_name = "default"
        self.scope_name_appeared: List[str] = []

    def append(self, x: _Node) -> None:
        if isinstance(x, _IONode):
            self.nodes_io[x.debugName] = x
        if isinstance(x, _OpNode):
            self.nodes_op.append(x)

    def populate_namespace_from_op_to_io(self) -> None:
        for node in self.nodes_op:
            for output, size in zip(node.outputs, node.outputstensor_size):
                self.scope_name_appeared.append(node.scopeName)
                self.nodes_io[output] = _Node(output, node.inputs, node.scopeName, size, node.kind, node.attributes)
        for scope in self.scope_name_appeared:
            if scope:
                self.shallowest_scope_name = scope.split("/")[0]
        for node in self.nodes_op:
            for input_id in node.inputs:
                self.unique_name_to_scoped_name[input_id] = node.scopeName + "/" + input_id
        for key, n in self.nodes_io.items():
            if type(n) is _Node:
                self.unique_name_to_scoped_name[key] = n.scope + "/" + n.debugName
            if hasattr(n, "input_or_output"):
                self.unique_name_to_scoped_name[key] = n.input_or_output + "/" + n.debugName
            if n.scope is not None:
                self.unique_name_to_scoped_name[key] = n.scope + "/" + n.debugName
                if n.scope == "" and self.shallowest_scope_name:
                    self.unique_name_to_scoped_name[n.debugName] = self.shallowest_scope_name + "/" + n.debugName
        for key, n in self.nodes_io.items():
            n.inputs = [self.unique_name_to_scoped_name[i] for i in n.inputs]
            if n.debugName in self.unique_name_to_scoped_name:
                n.debugName = self.unique_name_to_scoped_name[n.debugName]

    def node_defs(self) -> List[bytes]:
        out = []
        for n in self.nodes_io.values():
            attrs: List[Tuple[str, _proto.Attr]] = [("attr", ("s", n.attributes.encode("utf-8")))]
            if n.tensor_size is not None:
                attrs.append(("_output_shapes", ("list_shapes", [list(n.tensor_size)])))
            out.append(_proto.node_def(n.debugName, n.kind, n.inputs, attrs))
        return out


def _parse(graph: Any, trace: Any) -> List[bytes]:
    import torch

    nodes = _Graph()
    for value in graph.inputs():
        if len(value.uses()) == 0:  # unused inputs are left out
            continue
        if value.type().kind() != CLASSTYPE_KIND:
            nodes.append(_IONode(value, "input"))

    attr_to_scope: Dict[Any, str] = {}
    for node in graph.nodes():
        if node.kind() == GETATTR_KIND:
            attr_name = node.s("name")
            attr_key = node.output().debugName()
            parent = node.input().node()
            if parent.kind() == GETATTR_KIND:  # a submodule of a submodule
                parent_scope = attr_to_scope[parent.output().debugName()]
                attr_scope = parent_scope.split("/")[-1]
                attr_to_scope[attr_key] = f"{parent_scope}/{attr_scope}.{attr_name}"
            else:
                attr_to_scope[attr_key] = f"__module.{attr_name}"
            if node.output().type().kind() != CLASSTYPE_KIND:  # modules themselves are scopes, not nodes
                op = _OpNode(node)
                op.scopeName = attr_to_scope[attr_key]
                nodes.append(op)
        else:
            nodes.append(_OpNode(node))

    for i, value in enumerate(graph.outputs()):
        sink = _IONode(value, "output")
        sink.debugName = f"output.{i + 1}"
        sink.inputs = [value.debugName()]
        nodes.append(sink)

    def module_name(module: Any) -> str:
        if isinstance(module, torch.jit.TracedModule):  # type: ignore[attr-defined]
            return str(module._name)
        return str(getattr(module, "original_name", "Module"))

    alias_to_name = {}
    base_name = module_name(trace)
    for name, module in trace.named_modules(prefix="__module"):
        alias_to_name[name] = f"{module_name(module)}[{name.split('.')[-1]}]"
    for op in nodes.nodes_op:
        replacements = [alias_to_name.get(alias, alias.split(".")[-1]) for alias in op.scopeName.split("/")]
        op.scopeName = base_name
        if any(replacements):
            op.scopeName += "/" + "/".join(replacements)

    nodes.populate_namespace_from_op_to_io()
    return nodes.node_defs()


@contextlib.contextmanager
def _eval_mode(model: Any) -> Iterator[None]:
    import torch

    if isinstance(model, torch.jit.ScriptFunction):
        yield
        return
    training = model.training
    model.train(False)
    try:
        yield
    finally:
        model.train(training)


def torch_graph(model: Any, args: Any, verbose: bool, use_strict_trace: bool) -> Tuple[bytes, bytes]:
    """The model's GraphDef and the RunMetadata that goes with it, encoded."""
    import torch

    if not isinstance(model, (torch.nn.Module, torch.jit.ScriptFunction)):
        raise TypeError(f"argument 'model': expected a torch.nn.Module, got '{type(model).__name__}'")
    with _eval_mode(model):
        trace = torch.jit.trace(model, args, strict=use_strict_trace)  # type: ignore[no-untyped-call]
        graph = trace.graph
        torch._C._jit_pass_inline(graph)
    if verbose:
        print(graph)
    return _proto.graph_def(_parse(graph, trace), PRODUCER), _proto.run_metadata(DEVICE)


def onnx_graph(path: Any) -> bytes:
    """The GraphDef of an ONNX model file, as torch's add_onnx_graph builds it."""
    try:
        import onnx
    except ImportError as e:
        raise ImportError("add_onnx_graph needs the onnx package (pip install onnx)") from e
    graph = onnx.load(path).graph
    nodes = []
    for value in list(graph.input) + list(graph.output):
        tensor_type = value.type.tensor_type
        attrs: List[Tuple[str, _proto.Attr]] = [
            ("dtype", ("type", tensor_type.elem_type)),
            ("shape", ("shape", [d.dim_value for d in tensor_type.shape.dim])),
        ]
        nodes.append(_proto.node_def(value.name, "Variable", [], attrs))
    for node in graph.node:
        described = ", ".join(" = ".join(str(f[1]) for f in a.ListFields()) for a in node.attribute)
        nodes.append(_proto.node_def(node.output[0], node.op_type, list(node.input),
                                     [("parameters", ("s", described.encode("utf-8")))]))
    return _proto.graph_def(nodes, PRODUCER)
