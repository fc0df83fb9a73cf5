"""A stand-in for the expecttest package, which Debian does not package: what torch's own test helpers need to
import (torch.testing._internal.common_utils derives its TestCase from it). test_operator_database puts this
directory on the path of its workers only."""
import unittest

ACCEPT = False


class TestCase(unittest.TestCase):
    pass
