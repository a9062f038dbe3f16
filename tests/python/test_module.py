"""The module's surface and the properties of its three types."""

import ctypes
import inspect
import subprocess
import sys
import textwrap
import weakref

import pytest

import plotwick


def event_iter_type(tmp_path):
    path = tmp_path / "empty"
    path.write_bytes(b"")
    return type(iter(plotwick.EventReader(str(path))))


def test_module_surface():
    assert plotwick.__all__ == ["EventReader", "EventWriter"]
    assert plotwick.__doc__ == ""
    assert not hasattr(plotwick, "EventIter")
    public = sorted(n for n in vars(plotwick) if not n.startswith("__"))
    assert public == ["EventReader", "EventWriter"]


def test_init_again_returns_the_same_module_and_types():
    lib = ctypes.PyDLL(plotwick.__file__)
    lib.PyInit_plotwick.restype = ctypes.py_object
    again = lib.PyInit_plotwick()
    assert again is plotwick
    assert again.EventWriter is plotwick.EventWriter
    assert again.__all__ == ["EventReader", "EventWriter"]


def test_reimport_in_the_same_interpreter_gives_the_same_module():
    code = textwrap.dedent(
        """
        import sys, plotwick
        first, writer_type = plotwick, plotwick.EventWriter
        del sys.modules["plotwick"]
        import plotwick
        assert plotwick is first and plotwick.EventWriter is writer_type
        assert plotwick.__all__ == ["EventReader", "EventWriter"]
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "ok\n"


def test_second_interpreter_gets_import_error():
    pytest.importorskip("_xxsubinterpreters")
    code = textwrap.dedent(
        """
        import sys
        import _xxsubinterpreters as sub
        import plotwick
        # CPython 3.12 refuses the module in an isolated interpreter itself,
        # before the module's own check: ask for a legacy one there.
        interp = sub.create(isolated=False) if sys.version_info >= (3, 12) else sub.create()
        try:
            sub.run_string(interp, "import plotwick")
        except sub.RunFailedError as e:
            print(str(e))
        finally:
            sub.destroy(interp)
        w = plotwick.EventWriter  # the first interpreter is unaffected
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "ImportError" in out.stdout and "sub-interpreters" in out.stdout


# The doc string is only the text signature: the interpreter splits it into
# __text_signature__ and an empty __doc__.
@pytest.mark.parametrize(
    "cls, name, signature",
    [
        (plotwick.EventWriter, "EventWriter", '(logdir, on_error="raise")'),
        (plotwick.EventReader, "EventReader", "(filename)"),
    ],
)
def test_constructible_types(cls, name, signature):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == ""
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_signatures_from_doc_strings():
    assert str(inspect.signature(plotwick.EventWriter)) == "(logdir, on_error='raise')"
    assert str(inspect.signature(plotwick.EventReader)) == "(filename)"
    w = plotwick.EventWriter
    assert str(inspect.signature(w.add_scalar)) == "(self, /, tag, scalar_value, global_step=0)"
    assert str(inspect.signature(w.add_audio)) == "(self, /, tag, pcm_data, sample_rate, global_step=0)"
    assert str(inspect.signature(w.flush)) == "(self, /)"
    assert w.add_scalar.__doc__ is None and w.flush.__doc__ is None  # doc strings hold only the signature


def test_event_iter_type(tmp_path):
    it_type = event_iter_type(tmp_path)
    assert (it_type.__module__, it_type.__name__, it_type.__doc__) == ("builtins", "EventIter", None)
    with pytest.raises(TypeError, match="^No constructor defined$"):
        it_type()
    with pytest.raises(TypeError):
        type("Sub", (it_type,), {})


def test_class_members(writer):
    def own(cls):
        return sorted(n for n in vars(cls) if not n.startswith("__") or n in ("__iter__", "__next__"))

    assert own(plotwick.EventWriter) == ["add_audio", "add_scalar", "filename", "flush", "logdir"]
    assert own(plotwick.EventReader) == ["__iter__"]
    assert "__init__" not in vars(plotwick.EventWriter) and "__repr__" not in vars(plotwick.EventWriter)


def test_instances_have_no_dict_and_no_weakrefs(tmp_path, writer):
    reader = plotwick.EventReader(writer.filename)
    for obj in (writer, reader, iter(reader)):
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)
        assert not hasattr(obj, "__dict__")


@pytest.mark.parametrize("name", ["logdir", "filename"])
def test_writer_attributes_are_read_only(writer, name):
    with pytest.raises(AttributeError):
        setattr(writer, name, "x")
    with pytest.raises(AttributeError):
        delattr(writer, name)
