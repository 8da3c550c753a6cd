"""The type stub (quelvarn.pyi) describes exactly what the built module has, and ships with it."""
import ast
import inspect
import pathlib
import types

import pytest

import quelvarn

SOURCE_STUB = pathlib.Path(__file__).resolve().parent.parent / "src" / "python" / "quelvarn.pyi"

NO_DEFAULT = object()


def _stub_module() -> ast.Module:
    return ast.parse(SOURCE_STUB.read_text(encoding="utf-8"))


def _is_public(name: str) -> bool:
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


def _stub_defs(body) -> dict:
    return {n.name: n for n in body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}


def _stub_params(fn: ast.FunctionDef) -> list:
    args = fn.args
    assert not (args.vararg or args.kwarg or args.kwonlyargs or args.posonlyargs), fn.name
    defaults = [NO_DEFAULT] * (len(args.args) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    params = [(a.arg, d) for a, d in zip(args.args, defaults)]
    return params[1:] if params and params[0][0] in ("self", "cls") else params


def _runtime_params(obj) -> list:
    params = list(inspect.signature(obj).parameters.values())
    if params and params[0].name == "self":  # "$self" in a text signature: positional-only
        params = params[1:]
    out = []
    for p in params:
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD, (obj, p)
        out.append((p.name, NO_DEFAULT if p.default is inspect.Parameter.empty else p.default))
    return out


def _typed(params: list) -> list:
    # 1 and 1.0, or 0 and False, are equal but are not the same default.
    return [(n, d if d is NO_DEFAULT else (type(d), d)) for n, d in params]


def _runtime_methods(cls) -> dict:
    return {n: v for n, v in vars(cls).items() if isinstance(v, types.MethodDescriptorType) and _is_public(n)}


def test_module_level_names_match():
    stub = _stub_module()
    stub_names = {n for n in _stub_defs(stub.body) if _is_public(n)}
    runtime = {n for n in vars(quelvarn) if not n.startswith("_")}
    assert stub_names == runtime
    assert ast.get_docstring(stub)
    for name, node in _stub_defs(stub.body).items():
        assert ast.get_docstring(node), f"{name} has no docstring in the stub"
        if isinstance(node, ast.FunctionDef):
            assert _typed(_stub_params(node)) == _typed(_runtime_params(getattr(quelvarn, name))), name


def test_exception_bases_match():
    stub = _stub_defs(_stub_module().body)
    for name in ("RecoveryRequiredError", "TransientStateError"):
        runtime_base = getattr(quelvarn, name).__bases__[0].__name__
        assert [b.id for b in stub[name].bases] == [runtime_base]


@pytest.mark.parametrize("cls_name", ["Quelvarn", "QuelvarnReadTxn"])
def test_class_methods_and_signatures_match(cls_name):
    cls = getattr(quelvarn, cls_name)
    stub_cls = _stub_defs(_stub_module().body)[cls_name]
    stub_methods = {n: f for n, f in _stub_defs(stub_cls.body).items() if _is_public(n) and n != "__new__"}
    runtime = _runtime_methods(cls)

    missing_in_stub = set(runtime) - set(stub_methods)
    assert not missing_in_stub, f"the stub lacks {sorted(missing_in_stub)}"
    not_built = set(stub_methods) - set(runtime)
    assert not not_built, f"the stub lists {sorted(not_built)}, which the module does not have"

    assert ast.get_docstring(stub_cls)
    for name, fn in stub_methods.items():
        assert ast.get_docstring(fn), f"{cls_name}.{name} has no docstring in the stub"
        assert _typed(_stub_params(fn)) == _typed(_runtime_params(runtime[name])), f"{cls_name}.{name}"


def test_constructors_match():
    # The handle is built by tp_new and neither class can be subclassed, as the stub says.
    stub = _stub_defs(_stub_module().body)
    new = _stub_defs(stub["Quelvarn"].body)["__new__"]
    assert _typed(_stub_params(new)) == _typed(_runtime_params(quelvarn.Quelvarn))
    assert "__init__" not in _stub_defs(stub["Quelvarn"].body)
    # Read transactions only come from begin_read, so the stub offers no constructor.
    assert not {"__new__", "__init__"} & set(_stub_defs(stub["QuelvarnReadTxn"].body))
    for name in ("Quelvarn", "QuelvarnReadTxn"):
        assert [d.id for d in stub[name].decorator_list] == ["final"]
        with pytest.raises(TypeError):
            type("Sub", (getattr(quelvarn, name),), {})


def test_the_installed_module_carries_the_stub():
    module_path = pathlib.Path(quelvarn.__file__)
    beside = module_path.with_name("quelvarn.pyi")
    if "site-packages" not in module_path.parts and not beside.exists():
        pytest.skip("the module is imported from a build directory, not an installed wheel")
    # Beside the module for editors, and as a stub-only package for type checkers.
    for installed in (beside, module_path.parent / "quelvarn-stubs" / "__init__.pyi"):
        assert installed.read_bytes() == SOURCE_STUB.read_bytes(), installed
