"""Calls for worker processes in which morvex cannot be imported (its runtime did not start): they import only the
device's module, xpu_host, which registers the XPU location with torch.serialization."""
import importlib

import torch


def load(path, map_location=None):
    importlib.import_module("xpu_host")
    torch.load(path, map_location=map_location)


def allocate():
    importlib.import_module("xpu_host")
    torch.empty(1, device="xpu")
