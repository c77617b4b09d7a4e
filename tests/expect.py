"""Checks shared by the binding tests."""

import pytest


def expect_raises(call, error, message=None, note=None):
    """Runs `call` and checks the exact exception class, the message when one is given, and the
    argument note: "while processing '<note>'", or none at all."""
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
    return caught.value
