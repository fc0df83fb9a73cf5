"""PyTorch's dispatch tables, read from the dispatcher's own dump: for each operator, the kind of kernel each
dispatch key takes. A line the reader does not know fails the test that reads it, so that a change of the dump's
format cannot make a comparison pass without comparing."""
import re

import torch

LINE = re.compile(r"^(?P<key>\w+): (?P<fallthrough>fallthrough )?registered (?:at|by) (?P<where>.+) "
                  r"\[(?P<kind>[^\]]+)\]$")
# The dispatcher's names for where a key's kernel comes from: a registration for the key itself, the composite or
# autograd kernel of an alias key, or the key's fallback.
KINDS = frozenset({"kernel", "math kernel", "default backend kernel", "autograd kernel", "backend fallback",
                   "nested kernel", "ambiguous autogradother"})


class Entry:
    """One key's kernel: its kind, whether it falls through to the next key, and where it was registered."""

    def __init__(self, kind, fallthrough, where):
        self.kind, self.fallthrough, self.where = kind, fallthrough, where

    def __repr__(self):
        return ("fallthrough " if self.fallthrough else "") + self.kind


def aten_operators():
    return sorted(name for name in torch._C._dispatch_get_registrations_for_dispatch_key("")
                  if name.startswith("aten::"))


def table(name):
    """{dispatch key: Entry} of the operator `name` ("aten::add.Tensor"), for the keys that have a kernel."""
    entries = {}
    for line in torch._C._dispatch_dump_table(name).splitlines():
        match = LINE.match(line)
        assert match and match["kind"] in KINDS, f"{name}: a line of its dispatch table this test cannot read: {line!r}"
        entries[match["key"]] = Entry(match["kind"], bool(match["fallthrough"]), match["where"])
    return entries
