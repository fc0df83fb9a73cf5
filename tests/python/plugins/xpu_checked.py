"""Synchronizes the XPU devices after every test.

In checked mode (XPU_HOST_CHECKED=1 or 2) every XPU allocation carries guard bytes, and
synchronize() raises for any that were overwritten, so the test that wrote outside its
tensors fails in its own teardown.
"""
import sys

import pytest


def _xpu_host():
    # Only a test that imported torch can have made XPU tensors.
    if "torch" not in sys.modules:
        return None
    try:
        import xpu_host
    except ImportError:
        return None
    return xpu_host


@pytest.fixture(autouse=True)
def xpu_synchronize_after_test():
    yield
    xpu_host = _xpu_host()
    if xpu_host is not None:
        xpu_host.synchronize()
