"""The installed type stub describes the installed module, name for name."""

import ast
import os

import pytest

import pyvelk
from module_docstrings import DOCSTRINGS

INSTALL_DIR = os.path.dirname(pyvelk.__file__)
STUB = os.path.join(INSTALL_DIR, "pyvelk.pyi")
STUB_PACKAGE = os.path.join(INSTALL_DIR, "pyvelk-stubs", "__init__.pyi")


def read(path):
    with open(path, encoding="utf-8") as source:
        return source.read()


@pytest.fixture(scope="module")
def stub():
    return ast.parse(read(STUB))


def definitions(body):
    """Names a stub body defines, in order, with their nodes."""
    found = {}
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            found[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            found[node.target.id] = node
    return found


def runtime_members(cls):
    return [
        name for name in vars(cls)
        if name == "__init__" or not name.startswith("_")
    ]


def test_the_stub_package_holds_the_same_stub():
    assert read(STUB_PACKAGE) == read(STUB)


def test_module_names_match(stub):
    public = [name for name in vars(pyvelk) if not name.startswith("_")]
    assert [name for name in definitions(stub.body) if not name.startswith("_")] == public
    # The module has no docstring, and the stub gives it none.
    assert pyvelk.__doc__ is None
    assert ast.get_docstring(stub, clean=False) is None


def test_the_version_is_declared_a_string(stub):
    node = definitions(stub.body)["__version__"]
    assert ast.unparse(node.annotation) == "str"
    assert type(pyvelk.__version__) is str


@pytest.mark.parametrize("name", ["ErrFatal", "ErrDriver", "ErrSignal"])
def test_exception_classes_match(stub, name):
    node = definitions(stub.body)[name]
    runtime = getattr(pyvelk, name)
    assert [ast.unparse(base) for base in node.bases] == [base.__name__ for base in runtime.__bases__]
    # Neither side documents the class: the stub's body is a bare "...",
    # and the class the module registers has no docstring.
    assert [ast.unparse(statement) for statement in node.body] == ["..."]
    assert runtime.__doc__ is None


def test_class_docstring_and_members_match(stub):
    node = definitions(stub.body)["RS485"]
    assert ast.get_docstring(node, clean=False) == pyvelk.RS485.__doc__ == DOCSTRINGS["RS485"]
    assert sorted(definitions(node.body)) == sorted(runtime_members(pyvelk.RS485))


@pytest.mark.parametrize("name", ["DONE", "BUSY", "NONE"])
def test_result_codes_match(stub, name):
    node = definitions(definitions(stub.body)["RS485"].body)[name]
    assert ast.unparse(node.annotation) == "ClassVar[int]"
    assert type(getattr(pyvelk.RS485, name)) is int


@pytest.mark.parametrize(
    "name", [name for name in runtime_members(pyvelk.RS485) if callable(getattr(pyvelk.RS485, name))]
)
def test_methods_match_signature_and_docstring(stub, name):
    node = definitions(definitions(stub.body)["RS485"].body)[name]
    assert isinstance(node, ast.FunctionDef)
    self_argument, *arguments = node.args.args
    assert self_argument.arg == "self" and self_argument.annotation is None
    assert not (node.args.posonlyargs or node.args.kwonlyargs or node.args.defaults
                or node.args.vararg or node.args.kwarg)
    parameters = ", ".join(f"{a.arg}: {ast.unparse(a.annotation)}" for a in arguments)
    signature = f"{name}(self: pyvelk.RS485, {parameters}) -> {ast.unparse(node.returns)}"
    documentation = ast.get_docstring(node, clean=False)
    assert documentation == DOCSTRINGS[name]
    # The module shows the signature line, a blank line, the docstring and a
    # closing line break.
    assert getattr(pyvelk.RS485, name).__doc__ == f"{signature}\n\n{documentation}\n"
