import sys

import torch


def test_interpreter_and_torch():
    assert sys.version_info[:2] == (3, 11)
    assert torch.__version__.startswith("1.13")
