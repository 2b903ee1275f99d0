import pytest

from _tavlo_rs import NodeMetadata


@pytest.mark.parametrize("args,kwargs,shown,exclude,source", [
    ((), {}, "NodeMetadata(exclude_from_output=None, source=None)", None, None),
    ((True, "user"), {}, "NodeMetadata(exclude_from_output=true, source='user')", True, "user"),
    ((), {"exclude_from_output": False}, "NodeMetadata(exclude_from_output=false, source=None)", False, None),
    ((None,), {"source": "local_nodes"}, "NodeMetadata(exclude_from_output=None, source='local_nodes')", None,
     "local_nodes"),
    ((), {"source": "it's"}, "NodeMetadata(exclude_from_output=None, source='it's')", None, "it's"),
])
def test_construct_and_show(args, kwargs, shown, exclude, source):
    m = NodeMetadata(*args, **kwargs)
    assert repr(m) == shown
    assert m.exclude_from_output is exclude
    assert m.source == source


def test_setters_replace_and_clear():
    m = NodeMetadata(True, "user")
    m.source = None
    assert m.source is None
    assert repr(m) == "NodeMetadata(exclude_from_output=true, source=None)"
    m.exclude_from_output = False
    m.source = "system"
    assert repr(m) == "NodeMetadata(exclude_from_output=false, source='system')"
    m.exclude_from_output = None
    assert m.exclude_from_output is None


@pytest.mark.parametrize("attr,value,message", [
    ("source", 5, "argument 'value': 'int' object cannot be converted to 'str'"),
    ("exclude_from_output", 1, "argument 'value': 'int' object cannot be converted to 'bool'"),
    ("exclude_from_output", "true", "argument 'value': 'str' object cannot be converted to 'bool'"),
])
def test_bad_values_keep_the_old_state(attr, value, message):
    m = NodeMetadata(True, "user")
    with pytest.raises(TypeError) as info:
        setattr(m, attr, value)
    assert str(info.value) == message
    assert repr(m) == "NodeMetadata(exclude_from_output=true, source='user')"


@pytest.mark.parametrize("attr", ["source", "exclude_from_output"])
def test_delete_is_refused(attr):
    m = NodeMetadata(True, "user")
    with pytest.raises(AttributeError) as info:
        delattr(m, attr)
    assert str(info.value) == "can't delete attribute"
    assert repr(m) == "NodeMetadata(exclude_from_output=true, source='user')"


def test_docs():
    assert NodeMetadata.__doc__.startswith("Metadata associated with a node in the calculation graph.")
    assert NodeMetadata.exclude_from_output.__doc__.startswith("Get the exclude_from_output flag.")
    assert NodeMetadata.source.__doc__.startswith("Get the source of this node.")
